// test-labels: peers
// The two cache files against the command-line tools: files we write read
// back with `openssl enc -d` and `sha256sum`, and files made with them read
// by us.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "client/common/filter_network/filter_network.h"
#include "client/common/white_list/white_list.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/files.h"
#include "fixtures/openssl_enc.h"
#include "fixtures/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class CacheFilePeers : public ::testing::Test {
 protected:
  void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // Builds a cache file from text with the tools: sha256sum's digest, the
  // text behind it, encrypted by openssl.
  void MakeWithTools(const std::string& key, const std::string& text, const fs::path& file) {
    fixtures::WriteBytes(dir_ / "t", text);
    Run("cd '" + dir_.string() + "' && sha256sum t | cut -c1-64 | tr -d '\\n' > p && cat t >> p && " +
        fixtures::OpensslEnc(key, false, dir_ / "p", file));
  }
  // Decrypts a file with openssl; checks its digest with sha256sum; the text.
  std::string ReadWithTools(const std::string& key, const fs::path& file) {
    Run(fixtures::OpensslEnc(key, true, file, dir_ / "plain"));
    std::string plain = fixtures::ReadBytes(dir_ / "plain");
    EXPECT_GE(plain.size(), 64u);
    fixtures::WriteBytes(dir_ / "text", plain.substr(64));
    Run("cd '" + dir_.string() + "' && sha256sum text | cut -c1-64 | tr -d '\\n' > sum");
    EXPECT_EQ(fixtures::ReadBytes(dir_ / "sum"), plain.substr(0, 64));
    return plain.substr(64);
  }

  fixtures::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(CacheFilePeers, WhiteListBothWays) {
  const std::string key(crypto::kDefaultWhiteListKey);
  const std::string path = (dir_ / "quendarvale" / "white_list").string();
  white_list::WhiteList w(path, key);
  ASSERT_FALSE(w.save({"a.test", "b.test:8080"}, 12));
  std::string text = ReadWithTools(key, path);
  // The header first, then the hosts in any order, each with its LF.
  EXPECT_TRUE(text.starts_with("VERSION:12\n")) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("\na.test\n"), std::string::npos);
  EXPECT_NE(text.find("\nb.test:8080\n"), std::string::npos);
  EXPECT_EQ(text.size(), std::string("VERSION:12\na.test\nb.test:8080\n").size());

  MakeWithTools(key, "VERSION:5\r\nx.test\r\n\r\n  https://y.test/p  \r\nz.test", path);
  white_list::WhiteList back(path, key);
  ASSERT_EQ(back.load().value_or(0), 5);
  EXPECT_EQ(*back.Hosts(), (white_list::HostSet{"x.test", "y.test", "z.test"}));
}

TEST_F(CacheFilePeers, DomainListFromTheTools) {
  const std::string key(crypto::kDefaultDomainListKey);
  const fs::path file = dir_ / "domain";
  MakeWithTools(key, "VERSION:8\r\n# group\r\nmade.test\r\nother.test", file);
  filter_network::DomainFilter f(file.string(), {key, {}});
  ASSERT_FALSE(f.LoadByDomainFile());
  EXPECT_EQ(f.Version(), 8);
  EXPECT_TRUE(f.IsDomainFilter("made.test"));
  EXPECT_TRUE(f.IsDomainFilter("other.test"));
  EXPECT_EQ(f.GetDomains()->size(), 2u);
}

}  // namespace
}  // namespace qv
