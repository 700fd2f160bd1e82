// test-labels: unit tsan
#include "common/sockstun/tunnel.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/scripted_conn.h"
#include "fixtures/tcp_pair.h"

namespace qv::sockstun {
namespace {

using namespace std::chrono_literals;

const socks::SocksRequest kRequest{socks::kCmdConnect, socks::kHostDomain, "example.com", 443};

// Blocked writes keep the request from going out, so the 50ms timeout is the sole way for the call
// to end. The elapsed time gets a lower bound alone, which lets a slow machine pass.
TEST(TunnelTCP, WriteTimeoutClosesBoth) {
  fixtures::LogCapture logs;
  auto client = std::make_shared<fixtures::ScriptedConn>("client data", /*hold_open=*/true);
  auto stream = std::make_shared<fixtures::ScriptedConn>("", /*hold_open=*/true);
  stream->BlockWrites();
  const auto start = Clock::now();
  TunnelTCP(kRequest, client, stream, 50ms);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(client->closed());
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(stream->writes().empty());
  EXPECT_EQ(client->unread(), "client data");  // nothing relayed
  EXPECT_EQ(logs.Count("fail to write request through tunnel"), 1);
  EXPECT_EQ(logs.Count("\"timeout\": \"50ms\""), 1);
}

TEST(TunnelTCP, RequestThenRelay) {
  auto client = fixtures::MakeTcpPair();
  auto stream = fixtures::MakeTcpPair();
  // TunnelTCP blocks until the relay is over, so it runs on its own thread while the test plays
  // the client and the proxy server at the far ends.
  std::thread tunnel([&] { TunnelTCP(kRequest, client.server, stream.client, 5s); });
  (void)stream.server->SetDeadline(After(10s));
  (void)client.client->SetDeadline(After(10s));

  // The request must be the first thing on the stream, ahead of relayed bytes; otherwise this
  // parse would fail or give another request.
  auto req = socks::ReadSocksRequest(*stream.server);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(*req, kRequest);
  // The proxy server's reply reaches the client through the relay.
  const socks::SocksReply reply{socks::kRepSuccess, socks::kHostIPv4, "10.0.0.5", 8080};
  ASSERT_FALSE(socks::WriteSocksReply(*stream.server, reply).err);
  auto got = socks::ReadSocksReply(*client.client);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, reply);
  ASSERT_FALSE(net::WriteAll(*client.client, net::AsBytes("up")));
  uint8_t buf[2];
  ASSERT_FALSE(net::ReadFull(*stream.server, buf));
  (void)client.client->Close();
  // Closing the client ends the relay. Joining first means TunnelTCP has returned by the time the
  // read below expects the stream to be at its end.
  tunnel.join();
  EXPECT_TRUE(IsEof(stream.server->Read(buf).err));
}

}  // namespace
}  // namespace qv::sockstun
