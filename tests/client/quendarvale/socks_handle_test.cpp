// test-labels: unit tsan
#include "client/quendarvale/socks_handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp.h"
#include "common/socks/dialer.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_servers.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::ProxyScript;

const std::vector<std::string> kDirectHosts = {"front1.test", "pay.test", "192.0.2.10", "front1.test"};

std::shared_ptr<filter_network::DomainFilter> Filter(std::string_view list) {
  auto f = std::make_shared<filter_network::DomainFilter>("", filter_network::DomainFilterOptions{});
  EXPECT_FALSE(f->LoadByDomainBytes(list, false));
  return f;
}

RoutingLists Lists(std::shared_ptr<white_list::WhiteList> wl, std::shared_ptr<filter_network::DomainFilter> f) {
  return {[wl] { return wl; }, [f] { return f; }, kDirectHosts};
}

TEST(IsPrivate, Blocks) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},     {"10.255.255.255", true}, {"172.16.0.0", true},   {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.168.0.1", true},  {"192.169.0.1", false},
      {"11.0.0.1", false},    {"::ffff:10.1.2.3", true}, {"fd00::1", false},    {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(clientSocksHandler::isPrivate(*net::IP::Parse(c.ip)), c.want) << c.ip;
}

TEST(NeedTunnel, Table) {
  auto connector = std::make_shared<tunnel::ClientTunnelConnector>();
  connector->AddProxyServer("203.0.113.9:443");
  auto wl = std::make_shared<white_list::WhiteList>("", "");
  wl->Init({"white.test", "198.51.100.7"});
  auto filter = Filter("VERSION:1\nlisted.test\nb.c\nCaps.test\n");

  clientSocksHandler h(connector, false, Lists(wl, filter));
  clientSocksHandler no_white_list(connector, false, Lists(nullptr, filter));
  struct Case {
    clientSocksHandler* h;
    bool proxy_all;
    uint8_t type;
    const char* host;
    bool want;
  } cases[] = {
      // Private and non-global IPv4 literals go direct even with proxy-all.
      {&h, true, socks::kHostIPv4, "10.1.2.3", false},
      {&h, true, socks::kHostIPv4, "172.20.0.1", false},
      {&h, true, socks::kHostIPv4, "192.168.200.1", false},
      {&h, true, socks::kHostIPv4, "127.0.0.1", false},
      {&h, true, socks::kHostIPv4, "169.254.1.1", false},
      {&h, true, socks::kHostIPv4, "0.0.0.0", false},
      {&h, true, socks::kHostIPv4, "255.255.255.255", false},
      {&h, true, socks::kHostIPv4, "224.0.0.1", false},
      {&h, true, socks::kHostIPv4, "172.32.0.1", true},
      {&h, false, socks::kHostIPv4, "172.32.0.1", false},
      // Only address type 1 is caught by the first rule.
      {&h, true, socks::kHostDomain, "10.1.2.3", true},
      {&h, true, socks::kHostIPv6, "::1", true},
      {&h, true, socks::kHostIPv6, "127.0.0.1", true},
      // The white list and the proxy servers' addresses win over proxy-all.
      {&h, true, socks::kHostDomain, "white.test", false},
      {&h, true, socks::kHostIPv4, "198.51.100.7", false},
      {&h, true, socks::kHostDomain, "WHITE.test", true},
      {&h, true, socks::kHostIPv4, "203.0.113.9", false},
      {&h, true, socks::kHostIPv6, "203.0.113.9", false},
      {&h, true, socks::kHostDomain, "elsewhere.test", true},
      // The domain walk: the host, then each parent, lower-cased.
      {&h, false, socks::kHostDomain, "listed.test", true},
      {&h, false, socks::kHostDomain, "www.Listed.TEST", true},
      {&h, false, socks::kHostDomain, "A.B.C.", true},
      {&h, false, socks::kHostDomain, "x.y.b.c", true},
      {&h, false, socks::kHostDomain, "b.cc", false},
      {&h, false, socks::kHostDomain, "notlisted.test", false},
      {&h, false, socks::kHostDomain, "test", false},
      {&h, false, socks::kHostDomain, "caps.test", false},
      {&h, false, socks::kHostDomain, "", false},
      // Without a white list the built-in hosts are compared exactly.
      {&no_white_list, true, socks::kHostDomain, "front1.test", false},
      {&no_white_list, true, socks::kHostIPv4, "192.0.2.10", false},
      {&no_white_list, true, socks::kHostDomain, "FRONT1.test", true},
      {&no_white_list, true, socks::kHostDomain, "white.test", true},
  };
  for (const auto& c : cases) {
    c.h->SetProxyAll(c.proxy_all);
    EXPECT_EQ(c.h->needTunnel(c.type, c.host), c.want)
        << c.host << " type " << int(c.type) << (c.proxy_all ? " proxy-all" : "");
  }

  // Every candidate of A.B.C. is asked, one leftmost label at a time.
  for (const char* list : {"VERSION:1\na.b.c", "VERSION:1\nb.c", "VERSION:1\nc"}) {
    clientSocksHandler one(connector, false, Lists(wl, Filter(list)));
    EXPECT_TRUE(one.needTunnel(socks::kHostDomain, "A.B.C.")) << list;
    EXPECT_FALSE(one.needTunnel(socks::kHostDomain, "A.B")) << list;
  }
  // No domain list at all: nothing is tunnelled by it.
  clientSocksHandler none(connector, false, Lists(wl, nullptr));
  EXPECT_FALSE(none.needTunnel(socks::kHostDomain, "listed.test"));
}

// A handler behind a SOCKS5 server on 127.0.0.1, with a connector to the
// fake proxy service.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    static int tests = 0;
    prefix_ = "r" + std::to_string(++tests) + "-";
    env_.StoreUserAndDevice();
    proxy_.AllowCookie("uc");
    proxy_.AddDestination("echo.test", "127.0.0.1");
    auto pool = net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
    ASSERT_TRUE(pool);
    connector_->ProxyCaCerts = *pool;
    connector_->ProxyCaCertsBytes = fixtures::SharedTestCa().cert_pem();
    connector_->Options.PassPause = 10ms;
    handler_ = std::make_shared<clientSocksHandler>(connector_, true, Lists(nullptr, nullptr), 10s);
    listener_ = *net::ListenTcp("127.0.0.1:0");
    server_ = std::make_unique<socks::Server>("", 5s, handler_, nullptr);
    serving_ = std::thread([this] { (void)server_->Serve(listener_); });
  }
  void TearDown() override {
    StopServing();
    for (auto& c : clients_) (void)c->Close();
    EXPECT_TRUE(handler_->WaitIdle(10s));
    if (broker_.joinable()) broker_.join();
  }
  void StopServing() {
    (void)listener_->Close();
    if (serving_.joinable()) serving_.join();
  }

  path::ProxyInfo Add(const std::string& name, Duration login_delay = Duration::zero()) {
    return proxy_.AddServer({.name = prefix_ + name, .login_delay = login_delay});
  }
  // Obtains the first tunnel and starts the broker with it.
  void StartBroker() {
    auto t = connector_->GetDataTunnelWithDirector(5s);
    ASSERT_TRUE(t) << t.error().Text();
    first_ = *t;
    broker_ = std::thread([h = handler_, t = *t] { h->run(t); });
  }
  // Ends the first tunnel at the server and waits until our side of it
  // hands out no stream any more.
  bool DropFirstTunnel() {
    proxy_.DropTunnels(first_->Proxy().Name);
    return WaitFor([&] {
      auto dc = first_->NewDataConnection();
      if (dc) (void)dc->Close();
      return !dc;
    });
  }

  // A client connection that sent its request.
  socks::SocksConnPtr Request(uint8_t type, const std::string& host, uint16_t port) {
    socks::SocksDialer dialer{.Timeout = 5s};
    auto c = dialer.Dial(listener_->LocalAddr().String());
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    clients_.push_back(*c);
    EXPECT_FALSE(socks::WriteSocksRequest(**c, {socks::kCmdConnect, type, host, port}).err);
    return *c;
  }
  socks::SocksConnPtr ToEcho() { return Request(socks::kHostDomain, "echo.test", echo_.addr().port); }
  // The reply came and the echo answers through the connection.
  static bool Works(socks::SocksConnPtr c) {
    if (!c) return false;
    (void)c->SetReadDeadline(After(10s));
    auto rep = socks::ReadSocksReply(*c);
    if (!rep || rep->Rep != socks::kRepSuccess) return false;
    auto e = fixtures::Echoed(*c, "ping");
    return e && *e == "ping";
  }
  // The connection ends without a byte of reply, within limit.
  static bool ClosedWithoutReply(socks::SocksConnPtr c, Duration limit = 5s) {
    if (!c) return false;
    (void)c->SetReadDeadline(After(limit));
    uint8_t b[16];
    auto r = c->Read(b);
    return r.n == 0 && IsEof(r.err);
  }
  static bool WaitFor(const std::function<bool()>& pred, Duration within = 5s) {
    const auto end = Clock::now() + within;
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::string prefix_;
  fixtures::CtrlEnv env_;
  fixtures::FakeProxy proxy_;
  fixtures::EchoServer echo_;
  std::shared_ptr<tunnel::ClientTunnelConnector> connector_ = std::make_shared<tunnel::ClientTunnelConnector>();
  std::shared_ptr<clientSocksHandler> handler_;
  std::shared_ptr<net::TcpListener> listener_;
  std::unique_ptr<socks::Server> server_;
  std::shared_ptr<tunnel::DataTunnel> first_;
  std::thread serving_, broker_;
  std::vector<socks::SocksConnPtr> clients_;
};

TEST_F(Routing, DirectDialFailureClosesWithoutAReply) {
  auto closed = *net::ListenTcp("127.0.0.1:0");
  const uint16_t port = closed->LocalAddr().port;
  (void)closed->Close();
  fixtures::LogCapture logs;
  EXPECT_TRUE(ClosedWithoutReply(Request(socks::kHostIPv4, "127.0.0.1", port)));
  EXPECT_TRUE(logs.Contains("error in direct connection to remote target"));
}

TEST_F(Routing, DirectSuccessAnswersTheOutgoingLocalAddress) {
  auto dest = *net::ListenTcp("127.0.0.1:0");
  auto c = Request(socks::kHostIPv4, "127.0.0.1", dest->LocalAddr().port);
  auto far = dest->Accept();
  ASSERT_TRUE(far);
  (void)c->SetReadDeadline(After(5s));
  auto rep = socks::ReadSocksReply(*c);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Rep, socks::kRepSuccess);
  EXPECT_EQ(rep->HostType, socks::kHostIPv4);
  EXPECT_EQ(rep->BndHost, (*far)->RemoteAddr().host);
  EXPECT_EQ(rep->BndPort, (*far)->RemoteAddr().port);
  ASSERT_FALSE(net::WriteAll(*c, net::AsBytes("abc")));
  char got[3];
  (void)(*far)->SetReadDeadline(After(5s));
  ASSERT_FALSE(net::ReadFull(**far, std::span(reinterpret_cast<uint8_t*>(got), 3)));
  EXPECT_EQ(std::string(got, 3), "abc");
  (void)(*far)->Close();
}

TEST_F(Routing, BadGreetingsAndRequestsCloseOnlyTheirConnection) {
  fixtures::LogCapture logs;
  {
    auto raw = *net::DialTcp(listener_->LocalAddr().String(), 5s);
    ASSERT_FALSE(net::WriteAll(*raw, net::AsBytes(std::string("\x04\x01\x00", 3))));
    (void)raw->SetReadDeadline(After(5s));
    uint8_t b[8];
    auto r = raw->Read(b);
    EXPECT_TRUE(IsEof(r.err) && r.n == 0);
  }
  {
    socks::SocksDialer dialer{.Timeout = 5s};
    auto c = dialer.Dial(listener_->LocalAddr().String());
    ASSERT_TRUE(c);
    clients_.push_back(*c);
    // Version 5, address type 9.
    ASSERT_FALSE(net::WriteAll(**c, net::AsBytes(std::string("\x05\x01\x00\x09\x00\x00", 6))));
    EXPECT_TRUE(ClosedWithoutReply(*c));
    EXPECT_TRUE(WaitFor([&] { return logs.Contains("error in ReadSocksRequest"); }));
  }
  // A BIND request is served like a CONNECT to its address.
  auto dest = *net::ListenTcp("127.0.0.1:0");
  socks::SocksDialer dialer{.Timeout = 5s};
  auto c = dialer.Dial(listener_->LocalAddr().String());
  ASSERT_TRUE(c);
  clients_.push_back(*c);
  ASSERT_FALSE(socks::WriteSocksRequest(**c, {2, socks::kHostIPv4, "127.0.0.1", dest->LocalAddr().port}).err);
  auto far = dest->Accept();
  ASSERT_TRUE(far);
  (void)(*c)->SetReadDeadline(After(5s));
  auto rep = socks::ReadSocksReply(**c);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Rep, socks::kRepSuccess);
  (void)(*far)->Close();
}

TEST_F(Routing, TunnelledThroughTheBroker) {
  env_.service().ServeServerList({Add("a.test")});
  StartBroker();
  EXPECT_TRUE(Works(ToEcho()));
  EXPECT_TRUE(Works(ToEcho()));
  EXPECT_EQ(proxy_.Stats(prefix_ + "a.test").logins, 1);
  EXPECT_EQ(proxy_.Stats(prefix_ + "a.test").streams, 2);
}

TEST_F(Routing, ADroppedTunnelIsReplacedAndNewcomersAreRefusedMeanwhile) {
  const auto a = Add("a.test");
  const auto b = Add("b.test", 800ms);
  env_.service().ServeServerLists({{a}, {b}});
  StartBroker();
  ASSERT_TRUE(Works(ToEcho()));

  ASSERT_TRUE(DropFirstTunnel());
  fixtures::LogCapture logs;
  // The next request finds the tunnel broken and waits for the next one,
  // which takes 800 ms to log in.
  auto waiting = ToEcho();
  ASSERT_TRUE(WaitFor([&] { return handler_->IsChangingTunnel(); }));
  ASSERT_TRUE(logs.Contains("set changing tunnel"));

  // Tunnel-bound newcomers are refused at once; direct ones are served.
  const auto t0 = Clock::now();
  EXPECT_TRUE(ClosedWithoutReply(ToEcho(), 2s));
  EXPECT_LT(Clock::now() - t0, 700ms);
  EXPECT_TRUE(logs.Contains("changing tunnel ..."));
  EXPECT_TRUE(Works(Request(socks::kHostIPv4, "127.0.0.1", echo_.addr().port)));

  // The waiting request is served from the new tunnel, and so are later ones.
  EXPECT_TRUE(Works(waiting));
  EXPECT_FALSE(handler_->IsChangingTunnel());
  EXPECT_TRUE(Works(ToEcho()));
  EXPECT_EQ(proxy_.Stats(b.Name).logins, 1);
  EXPECT_GE(proxy_.Stats(b.Name).streams, 2);
}

TEST_F(Routing, AfterAFailedReplacementQueuedRequestsWaitForTheNextTunnel) {
  const auto a = Add("a.test");
  const auto b = Add("b.test", 800ms);
  // The replacement's passes see two empty lists and fail; the next
  // acquisition gets b.
  env_.service().ServeServerLists({{a}, {}, {}, {b}});
  StartBroker();
  ASSERT_TRUE(Works(ToEcho()));
  ASSERT_TRUE(DropFirstTunnel());

  fixtures::LogCapture logs;
  EXPECT_TRUE(ClosedWithoutReply(ToEcho()));
  EXPECT_TRUE(logs.Contains("get data tunnel error"));
  EXPECT_TRUE(logs.Contains("director server list is empty"));
  EXPECT_FALSE(handler_->IsChangingTunnel());

  // The next request starts an acquisition without the flag: requests that
  // arrive meanwhile queue and are served from the new tunnel.
  auto first = ToEcho();
  ASSERT_TRUE(WaitFor([&] { return proxy_.Stats(b.Name).connections > 0; }));
  auto queued = ToEcho();
  EXPECT_TRUE(Works(first));
  EXPECT_TRUE(Works(queued));
  EXPECT_EQ(proxy_.Stats(b.Name).logins, 1);
}

TEST_F(Routing, RequestsStillWaitingAtQuitAreClosed) {
  // No broker: the backend never got its first tunnel.
  fixtures::LogCapture logs;
  auto waiting = ToEcho();
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("tunnel tcp"); }));
  // A direct relay outlives the serving.
  auto direct = Request(socks::kHostIPv4, "127.0.0.1", echo_.addr().port);
  (void)direct->SetReadDeadline(After(5s));
  ASSERT_TRUE(socks::ReadSocksReply(*direct));

  StopServing();
  EXPECT_TRUE(logs.Contains("clientSocksHandler::Quit"));
  EXPECT_TRUE(ClosedWithoutReply(waiting));
  EXPECT_TRUE(logs.Contains("error to get a tunnel connection"));
  auto e = fixtures::Echoed(*direct, "still");
  EXPECT_TRUE(e && *e == "still");
  // Quit cancelled the connector too.
  auto t = connector_->GetDataTunnelWithDirector(1s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), tunnel::ErrConnectorStopped().Text());
}

TEST_F(Routing, QuitDuringALongAcquisitionClosesTheQueue) {
  const auto a = Add("a.test");
  const auto slow = Add("slow.test", 3s);
  env_.service().ServeServerLists({{a}, {}, {}, {slow}});
  StartBroker();
  ASSERT_TRUE(Works(ToEcho()));
  ASSERT_TRUE(DropFirstTunnel());
  EXPECT_TRUE(ClosedWithoutReply(ToEcho()));
  // The broker takes this one and logs in to the slow server; the next one
  // queues behind it.
  auto taken = ToEcho();
  ASSERT_TRUE(WaitFor([&] { return proxy_.Stats(slow.Name).connections > 0; }));
  fixtures::LogCapture logs;
  auto queued = ToEcho();
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("tunnel tcp"); }));
  const auto t0 = Clock::now();
  StopServing();
  // Both end long before the login would have been answered: the queued
  // one at Quit, the taken one with the cancelled acquisition.
  EXPECT_TRUE(ClosedWithoutReply(queued, 5s));
  EXPECT_TRUE(ClosedWithoutReply(taken, 5s));
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

}  // namespace
}  // namespace qv::quendarvale
