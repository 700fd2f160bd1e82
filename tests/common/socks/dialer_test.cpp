// test-labels: unit tsan
#include "common/socks/dialer.h"

#include <gtest/gtest.h>

#include <future>

#include "base/net/tcp.h"
#include "common/socks/message.h"
#include "common/socks/server.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/socks_direct.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// Dial only gets the connection through method negotiation. The test then sends the CONNECT
// request and reads the reply itself, and payload may flow only after that. Serve blocks until its
// listener closes, so it runs on a thread of its own.
TEST(SocksDialer, ThroughTheServerToADestination) {
  fixtures::EchoServer echo("hi ");
  auto listener = *net::ListenTcp("127.0.0.1:0");
  auto handler = std::make_shared<fixtures::DirectHandler>();
  Server server("", 5s, handler, nullptr);
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });

  SocksDialer dialer{.Timeout = 5s};
  auto conn = dialer.Dial(listener->LocalAddr().String());
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Timeout, 5s);
  auto host = ParseHost("127.0.0.1");
  ASSERT_FALSE(WriteSocksRequest(**conn, {kCmdConnect, host.type, host.host, echo.addr().port}).err);
  auto reply = ReadSocksReply(**conn);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Rep, kRepSuccess);
  EXPECT_EQ(reply->BndHost, "127.0.0.1");
  ASSERT_FALSE(net::WriteAll(**conn, net::AsBytes("there")));
  uint8_t buf[8];
  // Eight bytes are the echo server's opening "hi " (3) plus the echoed "there" (5).
  ASSERT_FALSE(net::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "hi there");
  (void)(*conn)->Close();
  (void)listener->Close();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handler->WaitIdle(5s));
}

// The peer plays a server that answers the 3-byte greeting with method 0xFF, meaning none is
// acceptable. Its last read then tells a closed connection (EOF) from one left open, which would
// end in the 5-second deadline instead.
TEST(SocksDialer, RefusedNegotiationClosesTheConnection) {
  auto listener = *net::ListenTcp("127.0.0.1:0");
  auto peer = std::async(std::launch::async, [&]() -> Error {
    auto c = listener->Accept();
    if (!c) return c.error();
    (void)(*c)->SetDeadline(After(5s));
    uint8_t greeting[3];
    if (auto e = net::ReadFull(**c, greeting)) return e;
    if (auto e = net::WriteAll(**c, net::AsBytes("\x05\xFF"))) return e;
    uint8_t more[1];
    return (*c)->Read(more).err;  // the dialer's close
  });
  SocksDialer dialer{.Timeout = 5s};
  auto conn = dialer.Dial(listener->LocalAddr().String());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "Fail to pass anonymous authentication: (0x05, 0xff)");
  ASSERT_EQ(peer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(IsEof(peer.get()));
}

TEST(SocksDialer, FailedDials) {
  // Binding port 0 yields a free port. Once the lambda returns nothing listens there, so a dial to
  // it is refused.
  const uint16_t closed_port = [] {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    return ln->LocalAddr().port;  // closed again when ln goes
  }();
  SocksDialer dialer{.Timeout = 2s};
  for (const auto& address : {"127.0.0.1:" + std::to_string(closed_port), std::string("no-port")}) {
    EXPECT_FALSE(dialer.Dial(address)) << address;
  }
}

TEST(SocksDialer, HostWithNulIsRefused) {
  // What follows the NUL must not be cut off and the rest dialled: the
  // listener below would accept a dial to 127.0.0.1 and never answer.
  auto listener = *net::ListenTcp("127.0.0.1:0");
  SocksDialer dialer{.Timeout = 5s};
  // The explicit length keeps the NUL: 9 bytes of address, the NUL, and 13 bytes of
  // ".example.com:" make 23.
  const std::string address = std::string("127.0.0.1\0.example.com:", 23) + std::to_string(listener->LocalAddr().port);
  const auto start = Clock::now();
  auto conn = dialer.Dial(address);
  ASSERT_FALSE(conn);
  // Had the text been cut at the NUL, the kernel would complete the connect and the dialer would
  // wait its full 5 seconds for an answer. A quick error that is not a timeout shows that no such
  // wait took place.
  EXPECT_FALSE(conn.error().Timeout()) << conn.error().Text();
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace qv::socks
