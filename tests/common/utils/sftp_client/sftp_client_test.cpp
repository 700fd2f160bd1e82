// test-labels: unit tsan
// The SFTP client against servers that are not SSH servers, and its refusal
// of host keys it cannot check.
#include "common/utils/sftp_client/sftp_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp.h"
#include "client/quendarvale/local_profile.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_server.h"

namespace qv::sftp_client {
namespace {

using namespace std::chrono_literals;

// Calls Connect against listeners on loopback and checks that each attempt fails, how soon, and
// with which error or log line. Quick supplies the options for all cases: the local profile's host
// key unless a case passes another, and half-second limits for the steps after the dial. With
// limits that short, a client that ignores them misses the 2 s bounds instead of merely being
// slow. Scripted servers cover wrong answers, a listener nobody accepts from covers silence, and
// bad keys cover refusal by configuration.
ConnectOptions Quick(std::string host_key = quendarvale::kLocalSftpHostKey) {
  ConnectOptions o;
  o.host_key = std::move(host_key);
  o.dial_timeout = 2s;
  o.handshake_timeout = 500ms;
  o.login_timeout = 500ms;
  o.op_timeout = 500ms;
  return o;
}

struct BadServer {
  const char* name;
  std::function<void(net::Conn&)> script;
};

TEST(SftpConnect, ServersThatAreNotSshFailWithinTheHandshakeTimeout) {
  std::vector<BadServer> cases = {
      {"closes at once", [](net::Conn&) {}},
      {"answers garbage without a line end",
       [](net::Conn& c) {
         // No line end ever comes, so a client that reads the SSH identification line up to its
         // end must stop by a length or time limit.
         std::string junk(4096, 'x');
         (void)net::WriteAll(c, net::AsBytes(junk));
         uint8_t b[512];
         // Reading until an error keeps the script from returning, so the client has to give up by
         // itself rather than be helped by the server ending first.
         while (!c.Read(b).err) {
         }
       }},
      {"answers an HTTP error",
       [](net::Conn& c) {
         (void)net::WriteAll(c, net::AsBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
         uint8_t b[512];
         while (!c.Read(b).err) {
         }
       }},
      {"sends a banner, then stays silent",
       [](net::Conn& c) {
         (void)net::WriteAll(c, net::AsBytes("SSH-2.0-Silent\r\n"));
         uint8_t b[512];
         while (!c.Read(b).err) {
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixtures::RawServer server(tc.script);
    fixtures::LogCapture log;
    auto start = Clock::now();
    auto c = Connect("u", "p", server.Addr(), Quick());
    EXPECT_FALSE(c);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(log.Contains("dial sftp error"));
  }
}

TEST(SftpConnect, ASilentListenerTimesOutAndACancelEndsTheWaitAtOnce) {
  // Nobody calls accept, yet the kernel completes the TCP connection from the backlog. The dial
  // therefore succeeds and the wait falls under handshake_timeout.
  auto silent = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::string addr = (*silent)->LocalAddr().String();

  auto start = Clock::now();
  auto c = Connect("u", "p", addr, Quick());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Timeout()) << c.error().Text();
  // The lower bound shows that the 500 ms were really waited out; a refused connection would fail
  // far sooner.
  EXPECT_GE(Clock::now() - start, 450ms);
  EXPECT_LT(Clock::now() - start, 2s);

  ConnectOptions slow = Quick();
  // With 30 s allowed, only the cancel after 200 ms can end the attempt below the 2 s bound.
  slow.handshake_timeout = 30s;
  slow.cancel = std::make_shared<Canceller>();
  std::thread canceller([cancel = slow.cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->Cancel();
  });
  start = Clock::now();
  c = Connect("u", "p", addr, slow);
  // Joined before the assertions, since ASSERT_FALSE may return from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsCanceled(c.error())) << c.error().Text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SftpConnect, WithoutAUsableHostKeyNothingIsDialled) {
  // A dial to this listener would succeed, so the exact error text below shows that the key
  // stopped the attempt.
  auto ln = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  struct Case {
    std::string key;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "sftp host key is not configured"},
      {"ssh-ed25519", "sftp host key is not valid"},
      {"ssh-ed25519 !!!!", "sftp host key is not valid"},
      // The blob names another type than the text.
      {"ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIEqV8MRg4+prImVGGjQZbB4NkzA8Lg74U0V9HdWuz7VP", "sftp host key is not valid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto c = Connect("u", "secret-pw", (*ln)->LocalAddr().String(), Quick(tc.key));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.error);
  }
}

}  // namespace
}  // namespace qv::sftp_client
