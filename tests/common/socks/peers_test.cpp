// test-labels: peers
// The SOCKS5 layer against real programs: curl as a client of Server,
// microsocks as the server that SocksDialer talks to.
#include <gtest/gtest.h>

#include <future>

#include "base/net/tcp.h"
#include "common/socks/dialer.h"
#include "common/socks/message.h"
#include "common/socks/server.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/process.h"
#include "fixtures/socks_direct.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// Runs curl once per flag against a single server, so both address forms pass through the same
// Serve call. The exit status, the body and the connection count at the HTTP server together show
// that each fetch really arrived.
TEST(Peers, CurlThroughTheServer) {
  fixtures::HttpServer http;
  auto listener = *net::ListenTcp("127.0.0.1:0");
  auto handler = std::make_shared<fixtures::DirectHandler>();
  Server server("", 10s, handler, nullptr);
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });
  const std::string proxy = listener->LocalAddr().String();
  const std::string port = std::to_string(http.addr().port);

  struct Case {
    const char* flag;
    std::string url;  // the host in it is resolved by curl (--socks5) or by the server
    const char* body;
  } cases[] = {
      {"--socks5", "http://127.0.0.1:" + port + "/by-address", "hello from /by-address\n"},
      {"--socks5-hostname", "http://localhost:" + port + "/by-name", "hello from /by-name\n"},
  };
  for (const auto& c : cases) {
    auto curl = fixtures::ChildProcess::Start({"curl", "-sS", "--max-time", "10", c.flag, proxy, c.url});
    ASSERT_TRUE(curl) << curl.error().Text();
    // Waiting longer than curl's own 10-second limit lets curl give up first and report the reason
    // on stderr.
    auto status = (*curl)->Wait(15s);
    ASSERT_TRUE(status) << c.flag << ": curl did not finish";
    EXPECT_EQ(*status, 0) << c.flag << ": " << (*curl)->Stderr();
    EXPECT_EQ((*curl)->Stdout(), c.body) << c.flag;
  }
  // One connection for each of the two cases.
  EXPECT_EQ(http.accepted(), 2);
  (void)listener->Close();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  // Quit is checked only after Serve has returned, when the handler gets its single call.
  EXPECT_EQ(handler->quits.load(), 1);
  EXPECT_TRUE(handler->WaitIdle(5s));
}

// The port is chosen before microsocks starts, so the test has to wait until the child listens
// before it dials. The cases then send the same destination in three address forms.
TEST(Peers, DialerThroughMicrosocks) {
  fixtures::EchoServer echo("banner;");
  const std::string port = std::to_string(fixtures::FreePort());
  auto microsocks = fixtures::ChildProcess::Start({"microsocks", "-i", "127.0.0.1", "-p", port});
  ASSERT_TRUE(microsocks) << microsocks.error().Text();
  const std::string address = "127.0.0.1:" + port;
  ASSERT_FALSE((*microsocks)->WaitForPort(address, 10s)) << (*microsocks)->Stderr();

  const auto mapped = ParseHost("127.0.0.1");
  // Guards the second case: if ParseHost gave type 1 here, that case would silently repeat the
  // first.
  ASSERT_EQ(mapped.type, kHostIPv6);
  struct Case {
    const char* what;
    uint8_t type;
    std::string host;
  } cases[] = {
      {"IPv4", kHostIPv4, "127.0.0.1"},
      {"IPv4-mapped type 4", mapped.type, mapped.host},
      {"name", kHostDomain, "127.0.0.1"},
  };
  SocksDialer dialer{.Timeout = 10s};
  for (const auto& c : cases) {
    // Each case needs a fresh connection, because after a successful CONNECT the connection
    // carries only tunnel data.
    auto conn = dialer.Dial(address);
    ASSERT_TRUE(conn) << c.what << ": " << conn.error().Text();
    ASSERT_FALSE(WriteSocksRequest(**conn, {kCmdConnect, c.type, c.host, echo.addr().port}).err) << c.what;
    (void)(*conn)->SetReadDeadline(After(10s));
    auto reply = ReadSocksReply(**conn);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().Text();
    EXPECT_EQ(reply->Rep, kRepSuccess) << c.what;
    // What the destination sends at once arrives behind the reply, whole.
    ASSERT_FALSE(net::WriteAll(**conn, net::AsBytes("ping"))) << c.what;
    // Exactly "banner;" (7 bytes) and "ping" (4), with no room for a terminating NUL, so sizeof
    // gives the string length.
    uint8_t buf[11];
    ASSERT_FALSE(net::ReadFull(**conn, buf)) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), "banner;ping") << c.what;
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace qv::socks
