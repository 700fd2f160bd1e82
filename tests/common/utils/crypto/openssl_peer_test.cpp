// test-labels: peers
// Triple-DES against the openssl command line: the same key, the key's first
// 8 bytes as IV and PKCS padding, in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/utils/crypto/crypto.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/files.h"
#include "fixtures/openssl_enc.h"
#include "fixtures/test_ca.h"

namespace qv::crypto {
namespace {

class OpenSslPeer : public ::testing::Test {
 protected:
  // Runs openssl enc over in; returns its output.
  std::string Openssl(bool decrypt, const std::string& key, const std::string& in) {
    fixtures::WriteBytes(dir_ / "in", in);
    std::string cmd = fixtures::OpensslEnc(key, decrypt, dir_ / "in", dir_ / "out");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return fixtures::ReadBytes(dir_ / "out");
  }

  fixtures::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(OpenSslPeer, BothDirections) {
  const std::string keys[] = {std::string(kDefaultStoreDigestKey), std::string(kDefaultWhiteListKey)};
  for (const auto& key : keys) {
    for (size_t n : {0, 1, 7, 8, 9, 64, 1000}) {
      std::string plain;
      for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
      auto ours = TriDESEncrypt(plain, key);
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(Openssl(false, key, plain), *ours) << n;
      EXPECT_EQ(Openssl(true, key, *ours), plain) << n;
      auto back = TriDESDecrypt(Openssl(false, key, plain), key);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, plain) << n;
    }
  }
}

}  // namespace
}  // namespace qv::crypto
