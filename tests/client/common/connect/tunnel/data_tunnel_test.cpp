// test-labels: unit tsan
#include "client/common/connect/tunnel/data_tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/common/conn/proxy.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_servers.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;

// Drives a data tunnel against a local fake proxy and echo server, to pin down when the tunnel
// counts as closed and how that depends on the data connections it has handed out. The fixture
// connects, logs in with a cookie the proxy knows, and wraps the connection in a tunnel; streams
// are then opened on it and relayed over SOCKS. Three signals are checked apart because they can
// change at different moments: the proxy's count of open tunnels, the end of reads on a stream,
// and the tunnel's own Closed and ConnCount.
const auth::Cookie kCookie{"user_c", "allowed-cookie"};

class DataTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.AllowCookie(kCookie.Value);
    proxy_.AddDestination("echo.test", "127.0.0.1");
    server_ = proxy_.AddServer({.name = "ss.test"});
  }

  std::shared_ptr<DataTunnel> Tunnel(Duration idle = kTunnelIdle) {
    auto pool = net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
    auto c = conn::ConnectProxy(std::make_shared<conn::StandardDialer>(5s), server_, {*pool, "", After(5s)});
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    auto logged = conn::CreateDataTunnel(*c, kCookie);
    if (!logged) {
      ADD_FAILURE() << logged.error().Text();
      return nullptr;
    }
    (void)(*c)->SetDeadline(std::nullopt);
    // Any deadline left from connecting and logging in is lifted first, or it could end a tunnel
    // that a test keeps open.
    return NewDataTunnel(*c, server_, idle);
  }

  // A data connection relayed to the echo server.
  std::shared_ptr<DataConnection> Relayed(DataTunnel& t) {
    auto dc = t.NewDataConnection();
    if (!dc) return nullptr;
    auto rep = fixtures::SocksConnect(*dc, "echo.test", echo_.addr().port);
    // A refused SOCKS request is recorded as a failure but the connection is still returned; null
    // means only that the tunnel gave no stream.
    EXPECT_TRUE(rep && rep->Rep == socks::kRepSuccess);
    return dc;
  }

  bool TunnelEnded() {
    return proxy_.WaitStats("ss.test", [](const fixtures::FakeProxyStats& s) { return s.open_tunnels == 0; }, 5s);
  }

  fixtures::FakeProxy proxy_;
  fixtures::EchoServer echo_;
  path::ProxyInfo server_;
};

// Reads until the stream ends; true when it ended (within the limit).
bool Ends(net::Conn& c) {
  (void)c.SetReadDeadline(After(5s));
  uint8_t buf[256];
  for (;;) {
    auto r = c.Read(buf);
    // A read that runs into the deadline also comes back as an error, but not as an end of stream,
    // so a stream that stays open gives false.
    if (r.err) return IsEof(r.err);
  }
}

// Waits until the tunnel hands out no data connection; any it still gives
// meanwhile is closed again.
bool NoMoreStreams(DataTunnel& t) {
  const auto end = Clock::now() + 5s;
  while (auto dc = t.NewDataConnection()) {
    (void)dc->Close();
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(DataTunnelTest, RetireWithoutDataConnections) {
  auto t = Tunnel();
  ASSERT_TRUE(t);
  const auto start = Clock::now();
  t->SetActive(false);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(t->Closed());
  EXPECT_TRUE(TunnelEnded());
  EXPECT_TRUE(NoMoreStreams(*t));
}

TEST_F(DataTunnelTest, RetireWaitsForTheLastDataConnection) {
  auto t = Tunnel();
  ASSERT_TRUE(t);
  auto a = Relayed(*t);
  auto b = Relayed(*t);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t->ConnCount(), 2);
  std::atomic<bool> returned{false};
  // SetActive(false) blocks while data connections are open, so it needs a thread of its own; this
  // one has to close them to let it return.
  std::thread retire([&] {
    t->SetActive(false);
    returned = true;
  });
  // The multiplexer closes at once: both streams end without being closed.
  EXPECT_TRUE(Ends(*a));
  EXPECT_TRUE(Ends(*b));
  EXPECT_TRUE(TunnelEnded());
  (void)a->Close();
  // One of two connections is still counted here. The pause gives a retirement that wrongly stops
  // waiting at the first close time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_FALSE(t->Closed());
  (void)b->Close();
  retire.join();
  EXPECT_TRUE(t->Closed());
  EXPECT_EQ(t->ConnCount(), 0);
}

TEST_F(DataTunnelTest, ActiveTunnelOutlivesItsDataConnections) {
  auto t = Tunnel();
  ASSERT_TRUE(t);
  for (int i = 0; i < 2; ++i) {
    auto dc = Relayed(*t);
    ASSERT_TRUE(dc);
    const std::string msg = "round " + std::to_string(i);
    EXPECT_EQ(fixtures::Echoed(*dc, msg).value_or("failed"), msg);
    (void)dc->Close();
  }
  EXPECT_EQ(t->ConnCount(), 0);
  EXPECT_FALSE(t->Closed());
  t->Close();
}

TEST_F(DataTunnelTest, CloseCountsOnce) {
  auto t = Tunnel();
  ASSERT_TRUE(t);
  auto a = t->NewDataConnection();
  auto b = t->NewDataConnection();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->Close());
  // The repeated close succeeds but must not count: two connections leave 1, not 0.
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(t->ConnCount(), 1);
  // Relays close from two sides at once.
  std::thread other([&] { (void)b->Close(); });
  (void)b->Close();
  other.join();
  EXPECT_EQ(t->ConnCount(), 0);
  t->Close();
}

TEST_F(DataTunnelTest, NoDataConnectionOnceTheMultiplexerClosed) {
  {
    // The multiplexer ends itself when the server sends nothing for its idle time.
    auto t = Tunnel(100ms);
    ASSERT_TRUE(t);
    EXPECT_TRUE(TunnelEnded());
    // The server may see the end a moment before the client's multiplexer
    // has stopped handing out streams.
    EXPECT_TRUE(NoMoreStreams(*t));
    EXPECT_EQ(t->ConnCount(), 0);
    // The end of the multiplexer alone does not close the tunnel. Retiring it does, at once, since
    // the count is already 0.
    EXPECT_FALSE(t->Closed());
    t->SetActive(false);
    EXPECT_TRUE(t->Closed());
  }
  {
    // The server drops the tunnel.
    auto t = Tunnel();
    ASSERT_TRUE(t);
    auto dc = Relayed(*t);
    ASSERT_TRUE(dc);
    proxy_.DropTunnels("ss.test");
    EXPECT_TRUE(Ends(*dc));
    EXPECT_TRUE(NoMoreStreams(*t));
    // The stream has ended, yet it stays counted until its owner calls Close.
    EXPECT_EQ(t->ConnCount(), 1);
    (void)dc->Close();
    t->Close();
  }
}

TEST_F(DataTunnelTest, ChangesAfterCloseAreDropped) {
  auto t = Tunnel();
  ASSERT_TRUE(t);
  auto dc = t->NewDataConnection();
  ASSERT_TRUE(dc);
  fixtures::LogCapture log;
  t->Close();
  t->Close();
  EXPECT_TRUE(t->Closed());
  EXPECT_TRUE(TunnelEnded());
  EXPECT_EQ(log.Count("data tunnel close"), 1);
  (void)dc->Close();
  EXPECT_TRUE(log.EndsWith("\tdata tunnel closed "));
  EXPECT_EQ(t->ConnCount(), 1);
  const auto start = Clock::now();
  // The count is stuck at 1 because the late close was dropped, so a retirement that still waited
  // for 0 would hang here.
  t->SetActive(false);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(log.EndsWith("\tdata tunnel closed"));
}

}  // namespace
}  // namespace qv::tunnel
