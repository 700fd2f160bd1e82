// test-labels: peers
// curl through the local SOCKS5 server with the routing handler: a listed
// name goes through a tunnel to the fake proxy service, a loopback
// destination goes direct.
#include <gtest/gtest.h>

#include <future>

#include "base/net/tcp.h"
#include "client/quendarvale/socks_handle.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/process.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

TEST(RoutingPeers, CurlThroughTheTunnelAndDirect) {
  fixtures::CtrlEnv env;
  env.StoreUserAndDevice();
  fixtures::FakeProxy proxy;
  proxy.AllowCookie("uc");
  // The fake proxy maps the name to loopback, where the HTTP server listens, so both requests end
  // at the same server.
  proxy.AddDestination("listed.test", "127.0.0.1");
  env.service().ServeServerList({proxy.AddServer({.name = "peers.test"})});
  fixtures::HttpServer http;

  auto connector = std::make_shared<tunnel::ClientTunnelConnector>();
  connector->ProxyCaCerts = *net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
  connector->ProxyCaCertsBytes = fixtures::SharedTestCa().cert_pem();
  auto filter = std::make_shared<filter_network::DomainFilter>("", filter_network::DomainFilterOptions{});
  ASSERT_FALSE(filter->LoadByDomainBytes("VERSION:1\r\nlisted.test", false));
  // Proxy-all is off and there is neither a white list nor a direct host, so the domain filter
  // alone decides that listed.test is tunnelled.
  auto handler = std::make_shared<clientSocksHandler>(
      connector, false, RoutingLists{[] { return nullptr; }, [filter] { return filter; }, {}});
  // run is handed its first tunnel, so one is obtained before the broker thread starts.
  auto first = connector->GetDataTunnelWithDirector(10s);
  ASSERT_TRUE(first) << first.error().Text();
  std::thread broker([&] { handler->run(*first); });

  auto listener = *net::ListenTcp("127.0.0.1:0");
  socks::Server server("", 10s, handler, nullptr);
  auto served = std::async(std::launch::async, [&] { return server.Serve(listener); });
  const std::string socks_addr = listener->LocalAddr().String();
  const std::string port = std::to_string(http.addr().port);

  // The stream count is cumulative: the tunnelled request raises it from 0 to 1, and it must still
  // be 1 after the direct one, which shows that the second request bypassed the proxy.
  struct Case {
    std::string url;
    const char* body;
    int streams;  // streams the proxy service answered afterwards
  } cases[] = {
      {"http://listed.test:" + port + "/tunnelled", "hello from /tunnelled\n", 1},
      {"http://127.0.0.1:" + port + "/direct", "hello from /direct\n", 1},
  };
  for (const auto& c : cases) {
    // With --socks5-hostname curl sends the name unresolved, which the domain filter needs for
    // matching. Its 10-second limit is shorter than the 15-second wait, so a stalled transfer ends
    // with curl's own error.
    auto curl = fixtures::ChildProcess::Start({"curl", "-sS", "--max-time", "10", "--socks5-hostname", socks_addr, c.url});
    ASSERT_TRUE(curl) << curl.error().Text();
    auto status = (*curl)->Wait(15s);
    ASSERT_TRUE(status) << c.url << ": curl did not finish";
    EXPECT_EQ(*status, 0) << c.url << ": " << (*curl)->Stderr();
    EXPECT_EQ((*curl)->Stdout(), c.body) << c.url;
    EXPECT_EQ(proxy.Stats("peers.test").streams, c.streams) << c.url;
  }
  EXPECT_EQ(http.accepted(), 2);

  (void)listener->Close();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  // The end of serving makes the handler quit, which ends run; joining before the listener is
  // closed would block.
  broker.join();
  EXPECT_TRUE(handler->WaitIdle(5s));
}

}  // namespace
}  // namespace qv::quendarvale
