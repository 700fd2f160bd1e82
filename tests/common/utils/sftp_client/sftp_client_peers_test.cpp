// test-labels: peers
// The SFTP client against OpenSSH's sshd with internal-sftp.
#include "common/utils/sftp_client/sftp_client.h"

#include <gtest/gtest.h>

#include "client/quendarvale/local_profile.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/sftp_server.h"

namespace qv::sftp_client {
namespace {

using namespace std::chrono_literals;

ConnectOptions WithKey(std::string key) {
  ConnectOptions o;
  o.host_key = std::move(key);
  o.handshake_timeout = 5s;
  o.login_timeout = 5s;
  o.op_timeout = 5s;
  return o;
}

TEST(SftpPeers, MakesFoldersAndWritesAFile) {
  auto server = fixtures::SftpServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto& s = **server;
  auto c = Connect(s.User(), s.Password(), s.Addr(), WithKey(quendarvale::kLocalSftpHostKey));
  ASSERT_TRUE(c) << c.error().Text() << "\n" << s.Log();

  // Doubled and trailing slashes name the same folders; folders there stay.
  ASSERT_FALSE((*c)->MkdirAll("/upload//a/b/")) << s.Log();
  ASSERT_FALSE((*c)->MkdirAll("/upload/a/b/c"));
  auto f = (*c)->Create("/upload/a/b/c/file.bin");
  ASSERT_TRUE(f) << f.error().Text();
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto w = (*f)->Write(net::AsBytes(data));
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, data.size());
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(fixtures::ReadBytes(s.Root() / "upload/a/b/c/file.bin"), data);

  // Create empties a file that is there.
  f = (*c)->Create("/upload/a/b/c/file.bin");
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(fixtures::ReadBytes(s.Root() / "upload/a/b/c/file.bin"), "");

  // A file in the way, and a folder the user may not write.
  EXPECT_TRUE((*c)->MkdirAll("/upload/a/b/c/file.bin/d"));
  EXPECT_TRUE((*c)->MkdirAll("/not-writable"));
  EXPECT_FALSE(std::filesystem::exists(s.Root() / "not-writable"));
}

TEST(SftpPeers, AWrongHostKeyOrPasswordIsRefused) {
  auto server = fixtures::SftpServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto& s = **server;
  struct Case {
    const char* name;
    std::string key;
    std::string password;
    std::string error;
  };
  // A valid key of the same type that the server does not hold.
  const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEqV8MRg4+prImVGGjQZbB4NkzA8Lg74U0V9HdWuz7VP";
  ASSERT_NE(other, quendarvale::kLocalSftpHostKey);
  std::vector<Case> cases = {
      {"another key", other, s.Password(), "ssh: host key mismatch"},
      {"a key of a type the server lacks", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDD", s.Password(), "ssh handshake"},
      {"a wrong password", quendarvale::kLocalSftpHostKey, "wrong-pa55", "ssh login"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixtures::LogCapture log;
    auto c = Connect(s.User(), tc.password, s.Addr(), WithKey(tc.key));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().starts_with(tc.error)) << c.error().Text();
    EXPECT_TRUE(log.Contains("dial sftp error"));
    EXPECT_FALSE(log.Contains(s.Password()));
    EXPECT_FALSE(log.Contains("wrong-pa55"));
  }
  // The two key refusals came before any password was sent.
  std::string sshd = s.Log();
  size_t first = sshd.find("Failed password");
  EXPECT_NE(first, std::string::npos) << sshd;
  EXPECT_EQ(first, sshd.rfind("Failed password")) << sshd;
}

}  // namespace
}  // namespace qv::sftp_client
