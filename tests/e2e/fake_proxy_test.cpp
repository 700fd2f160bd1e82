// test-labels: e2e
// The fake proxy and the fake control service as programs, with a tunnel
// obtained through both the way the client obtains it.
#include "fixtures/fake_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http/message.h"
#include "base/json/codec.h"
#include "client/common/connect/tunnel/connector.h"
#include "common/ctrl/base/base.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;

// Starts the fake proxy and then the fake control service as child processes, and takes the
// client's tunnel connector through both to an echo server. The order is fixed by the files: the
// proxy writes the server list and its CA certificate, the control service is started with that
// list, and the connector is given that certificate. Printed holds the test back until the proxy
// reports that it is serving, and only then does Slurp read the files.
std::string Slurp(const std::filesystem::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

// Waits until the child printed text.
bool Printed(ChildProcess& p, std::string_view text) {
  const auto end = Clock::now() + 10s;
  while (p.Stdout().find(text) == std::string::npos) {
    // Gives up after 10 s, or sooner when the child has ended without the text.
    if (Clock::now() > end || !p.Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FakeProxyProgram, TunnelThroughBothPrograms) {
  TempDir dir;
  EchoServer echo;
  const std::string bin = QV_BINARY_DIR;
  const auto list = dir.path() / "servers.json";
  const auto ca = dir.path() / "ca.crt";
  auto proxy = ChildProcess::Start({bin + "/fake_proxy", "--ca-out", ca.string(), "--list-out", list.string(),
                                    "--cookie", "uc", "--dest", "echo.test=127.0.0.1", "--server",
                                    "refusing.test,460", "--server", "ss.test", "--server", "meek.test,meek"});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  ASSERT_TRUE(Printed(**proxy, "fake_proxy serving 3 servers")) << (*proxy)->Stderr();

  path::ServerListReply servers;
  // Decode returns an error, so false means success; WaitForPort below is read the same way.
  ASSERT_FALSE(json::Decode(Slurp(list), servers));
  ASSERT_TRUE(servers.Servers);
  ASSERT_EQ(servers.Servers->size(), 3u);
  EXPECT_EQ((*servers.Servers)[2].Type, "meek");

  // Chosen here so that the address is known to both sides: the service listens on it and ToServer
  // leads the client to it.
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto control = ChildProcess::Start({bin + "/fake_control", "--listen", addr, "--server-list", list.string()});
  ASSERT_TRUE(control) << control.error().Text();
  ASSERT_FALSE((*control)->WaitForPort(addr, 10s));

  CtrlEnv::ResetStore();
  CtrlEnv::StoreUserAndDevice();
  ctrl::InitCtrlArgs(http::NewRequest("GET", "http://service.test/")->url, {std::make_shared<ToServer>(addr)}, 5s);
  tunnel::ClientTunnelConnector c;
  auto pool = net::CertPool::FromPem(Slurp(ca));
  ASSERT_TRUE(pool);
  c.ProxyCaCerts = *pool;
  c.ProxyCaCertsBytes = Slurp(ca);
  auto t = c.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  // The list also offers a server set up to refuse, so the connector must end up with one of the
  // others.
  EXPECT_NE((*t)->Proxy().Name, "refusing.test");
  auto dc = (*t)->NewDataConnection();
  ASSERT_TRUE(dc);
  // The name echo.test is mapped to loopback by the proxy's --dest option, so the connection shows
  // that the proxy, not the test, resolved it.
  auto rep = SocksConnect(*dc, "echo.test", echo.addr().port);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Rep, socks::kRepSuccess);
  EXPECT_EQ(Echoed(*dc, "ping").value_or("failed"), "ping");
  (void)dc->Close();
  (*t)->SetActive(false);

  (*proxy)->Kill();
  // Status 0 is required, so the program has to end in an orderly way when stopped.
  EXPECT_EQ((*proxy)->Wait(5s), 0);
}

}  // namespace
}  // namespace qv::fixtures
