// test-labels: unit tsan
// The dashboard's connection routes at once with a real backend: connects,
// disconnects, switches, status and version requests while the backend is
// stopped under them and its tunnels are cut.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/quote.h"
#include "client/quendarvale/backend.h"
#include "client/quendarvale/resources.h"
#include "client/quendarvale/update/update.h"
#include "client/quendarvale/webui.h"
#include "common/ctrl/user/session.h"
#include "common/socks/dialer.h"
#include "common/socks/message.h"
#include "fixtures/backend_env.h"
#include "fixtures/fake_catalog.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/raw_http.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;

// The client object over a real backend: the dashboard's starts and stops
// reach the backend, whose stops clear the dashboard's current proxy.
class BackendClientOf : public DashboardClient, public BackendClient {
 public:
  explicit BackendClientOf(BackendArgs args) : args_(std::move(args)) {}
  // Each new dashboard brings a new call. The mutex is needed because the tray methods and
  // ClearCurrProxy may read these references on other threads.
  void Attach(std::weak_ptr<Backend> backend, std::weak_ptr<webUI> ui) {
    std::lock_guard lk(mu_);
    backend_ = std::move(backend);
    ui_ = std::move(ui);
  }

  bool isUser() override { return true; }
  ctrl::UserFlows getExpiration() override { return {}; }
  clientSettings getSettings() override { return {}; }
  void ReloadTitle() override {}
  void trayConnect() override {
    if (auto b = Attached()) (void)b->Start(args_);
  }
  void trayDisconnect() override {
    if (auto b = Attached()) b->Stop();
  }
  void setOptionProxyAll(int) override {}
  void ClearPacTip() override {}
  // The dashboard is locked into a shared_ptr under mu_, but called only after the mutex is
  // released, so its code never runs with mu_ held. An expired reference makes this a no-op.
  void ClearCurrProxy() override {
    std::shared_ptr<webUI> ui;
    {
      std::lock_guard lk(mu_);
      ui = ui_.lock();
    }
    if (ui) ui->ClearCurrProxy();
  }

 private:
  // The strong reference keeps the backend alive for the length of the caller's use. It is null
  // before Attach and once the backend is gone, which the callers test for.
  std::shared_ptr<Backend> Attached() {
    std::lock_guard lk(mu_);
    return backend_.lock();
  }

  const BackendArgs args_;
  std::mutex mu_;
  std::weak_ptr<Backend> backend_;  // under mu_
  std::weak_ptr<webUI> ui_;         // under mu_
};

// Polls every 10 ms. The last done() after the deadline gives the condition one more chance if the
// final sleep ran past it. The condition may have effects of its own: one below stops the backend
// at each poll.
bool WaitUntil(const std::function<bool()>& done, Duration within = 20s) {
  for (auto until = Clock::now() + within; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ConnectionRoutesRace, RequestsBackendStopsAndTunnelDrops) {
  translate::SetMessagesFunc([](std::string_view name) { return GetRes("locale/" + std::string(name)); });
  ASSERT_FALSE(translate::SetLocale("en_US"));
  fixtures::BackendEnv env;
  fixtures::FakeCatalog catalog(env.session.env.service());
  env.session.env.service().On("/director/latest_qrcode_url",
                               fixtures::Reply::Envelope(0, "", R"({"qr_code_url":"http://share.test/q"})"));
  // The expiry lies 30 * 86400 = 2592000 seconds ahead, so the account counts as paying. The
  // workers accept only success or "too frequent" from a server switch, and an unpaid refusal
  // would fail them.
  env.session.registry.SetUserState(env.session.user.CtrlCookie,
                                    json::Rfc3339Time::FromUnix(Env::Default()->UnixNow() + 30 * 86400), 0, 0);
  ctrl::ClearCacheUserInfo();
  fixtures::EchoServer echo;

  auto client = std::make_shared<BackendClientOf>(env.Args());
  auto backend = Backend::New(client);
  // The dashboard's clock in seconds. Each request moves it on by one, so 3 * 60 requests take it
  // from 1000 to 1180 without waiting. It is declared before ui, whose clock function refers to
  // it.
  std::atomic<int64_t> now{1000};
  std::shared_ptr<webUI> ui;
  uint16_t port = 0;
  auto start = [&] {
    ui = webUI::New({.now = [&now] { return now.load(); }});
    client->Attach(backend, ui);
    ui->SetClient(client.get());
    // The weak reference keeps the dashboard from prolonging the backend's life; a backend that is
    // gone reads as stopped.
    ui->SetBackendState([weak = std::weak_ptr<Backend>(backend)] {
      auto b = weak.lock();
      return b ? b->GetState() : state::StateStopped;
    });
    ASSERT_FALSE(ui->start("127.0.0.1:19180"));
    port = static_cast<uint16_t>(std::stoi(ui->base().substr(17, ui->base().find('/', 17) - 17)));
  };
  // Reads ui and port without a lock, so start() and ui.reset() may run only while no worker
  // thread is running.
  auto post = [&](std::string_view route) {
    return fixtures::Exchange(port, fixtures::RequestWithBody("POST", ui->getRelativeUrl(route),
                                                              "localhost:" + std::to_string(port), ""));
  };
  start();

  const std::string ok = "{\"code\":0,\"msg\":\"\",\"data\":null}\n";
  auto failed = [](const std::string& key) {
    return "{\"code\":-1,\"msg\":" + json::Quote(translate::T(key)) + ",\"data\":null}\n";
  };
  const std::string conn_too_freq = failed("I_CONN_SWITCH_TOO_FREQ");
  const std::string switch_too_freq = failed("I_SERVER_SWITCH_TOO_FREQ");
  // The form covers connected and unconnected records, as the state can change between any two
  // requests. The line break inside the raw string matches the newline that ends the reply.
  const std::regex info_form(
      R"(\{"code":0,"msg":"","data":\{"location":"[^"]*","icon":"[^"]*","speed":"([0-9]+\.[0-9]{2}(B|KB|MB)/s)?","clientStatus":(-1|0|1|2),"deviceLogged":(true|false),"connected_time":"([0-9]{2,}:[0-9]{2}:[0-9]{2})?"\}\}
)");
  const std::regex ver_form(R"(\{"ver":"[0-9.]+","verLog":"","verUrl":"","status":0\})");

  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The offset t keeps the threads on different routes: at i = 0 they ask for connect, info
      // and switch.
      const char* routes[] = {"/client/connect", "/client/info", "/server/switch", "/client/disconnect",
                              "/client/ver",     "/client/info"};
      for (int i = 0; i < 60; ++i) {
        now.fetch_add(1);
        std::string route = routes[(i + t) % std::size(routes)];
        Answer a = post(route);
        bool fine = a.status == 200;
        if (route == "/client/connect" || route == "/client/disconnect") {
          // An empty body means that the backend's state did not suit the request. Which answer
          // comes depends on the stops running alongside, so each of the three is accepted.
          fine = fine && (a.body.empty() || a.body == ok || a.body == conn_too_freq);
        } else if (route == "/server/switch") {
          fine = fine && (a.body == ok || a.body == switch_too_freq);
        } else if (route == "/client/info") {
          fine = fine && std::regex_match(a.body, info_form);
        } else {
          fine = fine && std::regex_match(a.body, ver_form);
        }
        if (!fine) {
          ADD_FAILURE() << route << ": " << a.status << " " << a.body;
          unexpected.fetch_add(1);
        }
      }
    });
  }
  // Stops under the requests, tunnels cut under the traffic; the pauses
  // only spread them over the run.
  threads.emplace_back([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      // Rounds 3, 7, 11 and so on stop the backend, while every round cuts the tunnels.
      if (i % 4 == 3) backend->Stop();
      env.proxy.DropTunnels(env.kServer);
      std::this_thread::sleep_for(2ms);
    }
  });
  threads.emplace_back([&] {
    socks::SocksDialer dialer{.Timeout = 2s};
    for (int i = 0; i < 1000 && !done; ++i) {
      // The address is read anew in each round, since the backend is stopped and started
      // meanwhile. The pause on an empty one keeps the loop from spinning.
      std::string addr = backend->SocksListenAddr();
      if (addr.empty()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      auto c = dialer.Dial(addr);
      if (!c) continue;
      // No step here is asserted: the tunnel may be cut during any of them, and only the traffic
      // matters.
      if (!socks::WriteSocksRequest(**c, {socks::kCmdConnect, socks::kHostDomain, env.kListed, echo.addr().port})
               .err &&
          socks::ReadSocksReply(**c)) {
        (void)fixtures::Echoed(**c, "through whichever tunnel");
      }
      (void)(*c)->Close();
    }
  });
  threads.emplace_back([&] {
    // The start-up hands the updater over while requests run.
    update::UpdaterOptions o;
    // The check finds no version, so the reply keeps status 0 before and after the handover and
    // ver_form fits both.
    o.check = [](std::string_view) { return std::optional<path::LatestVersionReply>(); };
    ui->SetUpdater(std::make_shared<update::Updater>(std::move(o)));
  });
  // The request threads end by themselves; only then does done release the others. All must be
  // joined before ui is reset, because they use it by reference.
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  done = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(unexpected.load(), 0);

  // Whatever happened, once the dashboard's starts and stops are over (its
  // end waits for them) and the backend is stopped, a new dashboard's
  // connect connects and shows its server, and its disconnect leaves
  // nothing current.
  ui.reset();
  // Stop is repeated at each poll until the state is no longer a passing one. A failed listen or
  // tunnel also counts as settled.
  ASSERT_TRUE(WaitUntil([&] {
    backend->Stop();
    state::State s = backend->GetState();
    return s != state::StateStarting && s != state::StateConnecting && s != state::StateStopping;
  }));
  start();
  EXPECT_EQ(post("/client/connect").body, ok);
  // The proxy is waited for together with the state, because the next line dereferences it.
  ASSERT_TRUE(WaitUntil([&] { return backend->GetState() == state::StateConnected && ui->CurrProxy(); }));
  EXPECT_EQ(ui->CurrProxy()->Name, env.kServer);
  Answer info = post("/client/info");
  EXPECT_NE(info.body.find("\"clientStatus\":1,"), std::string::npos) << info.body;
  // Without this step the disconnect would carry the same time as the connect and be refused as
  // too frequent.
  now.fetch_add(100);
  EXPECT_EQ(post("/client/disconnect").body, ok);
  // The route answers before the stop is over. The proxy is then expected to be gone as soon as
  // the stopped state can be seen.
  ASSERT_TRUE(WaitUntil([&] { return backend->GetState() == state::StateStopped; }));
  EXPECT_EQ(ui->CurrProxy(), nullptr);
  info = post("/client/info");
  EXPECT_NE(info.body.find(R"("location":"","icon":"","speed":"","clientStatus":-1,)"), std::string::npos)
      << info.body;

  // The dashboard goes first, so that a start or stop it still has to finish finds the backend
  // alive.
  ui.reset();
  backend.reset();
}

}  // namespace
}  // namespace qv::quendarvale
