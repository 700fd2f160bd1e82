// test-labels: unit tsan
#include "client/common/connect/tunnel/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/codec.h"
#include "client/common/backevent/backevent.h"
#include "common/err/err.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_env.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_servers.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using fixtures::ProxyScript;

// Drives ClientTunnelConnector against a scripted director and a fake proxy. A pass asks the
// director for a server list, tries the servers in parallel and returns the first tunnel that logs
// in; servers that failed go into an ignore map sent with the next request. The tests look at the
// returned result, at the proxy's counts per server and at the events on the backend loop. Events
// arrive on their own time, so they are waited for, and server names carry a prefix per test
// because the listeners outlive the test.
constexpr char kListPath[] = "/director/server/list";

// One shape for both event types. For PROXY_CHANGED res is empty and latency holds the time of the
// whole acquisition.
struct Seen {
  event::EventType typ;
  std::string res;
  std::string name;
  int64_t latency;
};

// The connector's events on the backend loop. Listeners are never removed,
// so one set serves every test of the process.
class Events {
 public:
  static Events& Get() {
    // Never deleted, because the listeners keep a pointer to it and stay on the loop until the
    // process ends.
    static Events* events = new Events();
    return *events;
  }
  // Events of servers whose names begin with prefix are kept from now on:
  // attempts of earlier tests may still report late.
  void Reset(std::string prefix) {
    // List and prefix change under one lock, so a late event of an earlier test cannot slip in
    // between.
    std::lock_guard lk(mu_);
    seen_.clear();
    prefix_ = std::move(prefix);
  }
  // Returns a copy, so callers such as Of can go through it without holding the lock.
  std::vector<Seen> All() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // An empty res matches any result.
  std::vector<Seen> Of(event::EventType typ, std::string_view res = "") {
    std::vector<Seen> out;
    for (auto& s : All()) {
      if (s.typ == typ && (res.empty() || s.res == res)) out.push_back(s);
    }
    return out;
  }
  // Polls until at least n events have arrived. More than n also counts as success, so tests that
  // need an exact number check the size afterwards.
  bool WaitCount(event::EventType typ, std::string_view res, size_t n, Duration within) {
    const auto end = Clock::now() + within;
    while (Of(typ, res).size() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  Events() {
    for (auto typ : {backevent::PROXY_CONNRESULT, backevent::PROXY_CHANGED}) {
      // Both event types carry the same struct, so one handler body serves them and typ tells them
      // apart.
      backevent::Loop().Listen(std::make_shared<event::EventListener>(event::EventListener{
          typ,
          [this, typ](const std::any& arg) {
            // The pointer form gives null for another type instead of throwing.
            auto* e = std::any_cast<backevent::proxyConnResultEvent>(&arg);
            if (!e) return;
            std::lock_guard lk(mu_);
            if (e->pxy && e->pxy->Name.starts_with(prefix_)) seen_.push_back({typ, e->res, e->pxy->Name, e->latency});
          },
          event::ModeSync}));
    }
  }
  // Guards seen_ and prefix_, which the listeners and the test may use from different threads.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string prefix_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across all tests of the process, giving "t1-", "t2-" and so on. The dash matters:
    // without it, "t1" would also match the servers of test 10.
    static int tests = 0;
    prefix_ = "t" + std::to_string(++tests) + "-";
    Events::Get().Reset(prefix_);
    // Without a stored user the connector fails before it asks for a list, as
    // NoStoredUserAsksNothing shows.
    env_.StoreUserAndDevice();
    // The cookie that the connector presents for the stored user; the proxy would refuse the login
    // otherwise.
    proxy_.AllowCookie("uc");
    proxy_.AddDestination("echo.test", "127.0.0.1");
    auto pool = net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
    ASSERT_TRUE(pool);
    c_.ProxyCaCerts = *pool;
    c_.ProxyCaCertsBytes = fixtures::SharedTestCa().cert_pem();
    // Keeps the wait between passes short; tests about the pause set their own.
    c_.Options.PassPause = 10ms;
  }
  // Ends attempts still running against slow or silent servers. Some tests have stopped the
  // connector already, so a second Stop must do no harm.
  void TearDown() override { c_.Stop(); }

  path::ProxyInfo Add(const std::string& name, ProxyScript script = ProxyScript::kServe,
                      Duration login_delay = Duration::zero()) {
    return proxy_.AddServer({.name = prefix_ + name, .script = script, .login_delay = login_delay});
  }
  std::vector<path::ProxyInfo> AddMany(const std::string& prefix, int n, ProxyScript script) {
    std::vector<path::ProxyInfo> out;
    for (int i = 0; i < n; ++i) out.push_back(Add(prefix + std::to_string(i) + ".test", script));
    return out;
  }
  // Takes the full name, prefix included, unlike Add.
  int Connections(const std::string& name) { return proxy_.Stats(name).connections; }
  // The ignore map each server-list request carried.
  std::vector<IgnoreMap> IgnoreMaps() {
    std::vector<IgnoreMap> out;
    for (const auto& r : env_.service().RequestsTo(kListPath)) {
      path::ServerListRequest req;
      // Decode returns an error, so false means the body was read.
      EXPECT_FALSE(json::Decode(r.body, req)) << r.body;
      // A request without a map counts as one with an empty map.
      out.push_back(req.Servers.value_or(IgnoreMap{}));
    }
    return out;
  }
  // Builds the map the connector should send: server name to address.
  static IgnoreMap MapOf(const std::vector<path::ProxyInfo>& servers) {
    IgnoreMap m;
    for (const auto& p : servers) m[p.Name] = p.Addr;
    return m;
  }

  std::string prefix_;
  fixtures::CtrlEnv env_;
  fixtures::FakeProxy proxy_;
  fixtures::EchoServer echo_;
  // Declared last and so destroyed first, while the proxy and the service that its attempts talk
  // to still exist.
  ClientTunnelConnector c_;
};

TEST_F(ConnectorTest, NoStoredUserAsksNothing) {
  // Undoes what SetUp stored.
  fixtures::CtrlEnv::ResetStore();
  env_.service().ServeServerList({Add("a.test")});
  auto t = c_.GetDataTunnelWithDirector(2s);
  ASSERT_FALSE(t);
  auto* st = t.error().As<err::ErrorStatus>();
  ASSERT_NE(st, nullptr);
  // The same status a server gives for a bad cookie, but found locally: neither the director nor
  // the proxy is contacted.
  EXPECT_EQ(st->status(), 460);
  EXPECT_EQ(t.error().Text(), "Invalid Cookie");
  EXPECT_TRUE(env_.service().RequestsTo(kListPath).empty());
  EXPECT_EQ(Connections(prefix_ + "a.test"), 0);
}

TEST_F(ConnectorTest, FirstLoginWinsLaterWinnersClosed) {
  // The slowest server heads the list, so the result shows that the login time decides and not the
  // position.
  auto slow = Add("slow.test", ProxyScript::kServe, 1000ms);
  auto fast = Add("fast.test");
  auto middle = Add("middle.test", ProxyScript::kServe, 600ms);
  env_.service().ServeServerList({slow, fast, middle});
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Proxy().Name, fast.Name);
  // All three were tried at once; the later logins succeed and are closed.
  for (const auto& p : {slow, middle}) {
    // Both conditions are needed: with no login yet, the number of open tunnels would be zero as
    // well.
    EXPECT_TRUE(proxy_.WaitStats(p.Name, [](const auto& s) { return s.logins == 1 && s.open_tunnels == 0; }, 5s))
        << p.Name;
  }
  EXPECT_EQ(proxy_.Stats(fast.Name).open_tunnels, 1);
  EXPECT_EQ(proxy_.Stats(fast.Name).cookies, std::vector<std::string>{"uc"});
  // Each of the three logins reports success, but one tunnel alone is reported as established.
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kTunSucc, 3, 5s));
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kTunEstd, 1, 5s));
  auto established = Events::Get().Of(backevent::PROXY_CONNRESULT, state::kTunEstd);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].name, fast.Name);
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CHANGED, "", 1, 5s));
  auto changed = Events::Get().Of(backevent::PROXY_CHANGED);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].name, fast.Name);
  EXPECT_EQ(changed[0].res, "");

  // The tunnel carries streams.
  auto dc = (*t)->NewDataConnection();
  ASSERT_TRUE(dc);
  auto rep = fixtures::SocksConnect(*dc, "echo.test", echo_.addr().port);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Rep, socks::kRepSuccess);
  (void)dc->Close();
  (*t)->SetActive(false);
}

TEST_F(ConnectorTest, TenAtOnceThenOneMorePerHalfSecond) {
  // With this pause ten attempts start at once, the eleventh after 400 ms at the earliest and the
  // twelfth after 800 ms.
  c_.Options.ExtraTokenPause = 400ms;
  auto servers = AddMany("silent", 15, ProxyScript::kSilent);
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  // The call blocks until it is stopped, since a silent server gives no result, so it needs its
  // own thread.
  std::thread run([&] {
    auto r = c_.ConnectDataTunnelParallel({"user_c", "uc"}, servers, 10s, 20s);
    EXPECT_FALSE(r);
    done = true;
  });
  auto connected = [&] {
    int n = 0;
    // Counts servers reached, not connections.
    for (const auto& s : servers) n += Connections(s.Name) > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(proxy_.WaitStats(servers[9].Name, [](const auto& s) { return s.connections == 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  // The upper limits are checked only while the clock leaves room. On a slow machine the eleventh
  // attempt may rightly have begun by now.
  if (Clock::now() - start < 350ms) {
    EXPECT_EQ(connected(), 10);
    EXPECT_EQ(Connections(servers[10].Name), 0);
  }
  // The eleventh, in list order, once the pause passed without a result.
  ASSERT_TRUE(proxy_.WaitStats(servers[10].Name, [](const auto& s) { return s.connections == 1; }, 5s));
  // Holds on a slow machine too: start was taken before the call, and load can make an attempt
  // later but not earlier.
  EXPECT_GE(Clock::now() - start, 400ms);
  if (Clock::now() - start < 750ms) {
    EXPECT_EQ(Connections(servers[11].Name), 0);
  }
  // Then one more per pause.
  EXPECT_TRUE(proxy_.WaitStats(servers[11].Name, [](const auto& s) { return s.connections == 1; }, 5s));
  EXPECT_GE(Clock::now() - start, 800ms);
  c_.Stop();
  run.join();
  EXPECT_TRUE(done);
}

TEST_F(ConnectorTest, OneMoreAfterEachFailure) {
  // Long enough to take the timer out of play, so a further attempt can come only from a failure.
  c_.Options.ExtraTokenPause = 30s;
  std::vector<path::ProxyInfo> servers;
  // First in the list, so it is among the ten that start at once; the nine beside it stay silent.
  servers.push_back(Add("refusing.test", ProxyScript::kRefuse));
  for (auto& s : AddMany("silent", 14, ProxyScript::kSilent)) servers.push_back(s);
  std::thread run([&] { EXPECT_FALSE(c_.ConnectDataTunnelParallel({"user_c", "uc"}, servers, 10s, 20s)); });
  // servers[10] is the eleventh: its attempt follows the first failure.
  EXPECT_TRUE(proxy_.WaitStats(servers[10].Name, [](const auto& s) { return s.connections == 1; }, 5s));
  // Leaves time for a twelfth attempt to show up. One failure must make room for one attempt, not
  // more.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Connections(servers[11].Name), 0);
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kConnFail, 1, 5s));
  EXPECT_EQ(Events::Get().Of(backevent::PROXY_CONNRESULT, state::kConnFail)[0].name, servers[0].Name);
  c_.Stop();
  run.join();
}

TEST_F(ConnectorTest, FailedPassLeavesItsServersOut) {
  auto slow_monitored = Add("monitored.test", ProxyScript::kLogin461);
  // More than start at once, so the last ones are reached through the failures of the first.
  auto failing = AddMany("refusing", 12, ProxyScript::kLogin460);
  auto good = Add("good.test");
  // A monitored server with too high a delay is left out from the first request on, before any
  // attempt has failed.
  c_.Monitor.DelayTooHigh = [] { return true; };
  c_.Monitor.Proxy = [slow_monitored] { return std::make_shared<const path::ProxyInfo>(slow_monitored); };
  c_.Options.PassPause = 300ms;
  // The first request gets the failing servers, the second the good one.
  env_.service().ServeServerLists({failing, {good}});
  fixtures::LogCapture log;
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Proxy().Name, good.Name);
  EXPECT_TRUE(log.Contains("all attemps to connect proxy have failed"));
  EXPECT_TRUE(log.Contains("connect data tunnel error"));
  auto maps = IgnoreMaps();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], MapOf({slow_monitored}));
  // The second map adds up: 12 failed servers and the monitored one, 13 entries.
  IgnoreMap want = MapOf(failing);
  want[slow_monitored.Name] = slow_monitored.Addr;
  EXPECT_EQ(maps[1], want);
  EXPECT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kTunFail, 12, 5s));
  // The announced time covers the whole acquisition, the pause included.
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CHANGED, "", 1, 5s));
  auto changed = Events::Get().Of(backevent::PROXY_CHANGED);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_GE(changed[0].latency, 300);
  (*t)->Close();
}

TEST_F(ConnectorTest, AttemptsDialAndRunThroughItsEnv) {
  auto refused = Add("refused.test");  // listening, but the Env refuses its dial
  auto good = Add("good.test");
  auto world = std::make_shared<fixtures::FakeEnv>();
  world->dialer.Fallback(fixtures::ScriptedDialer::Real());
  // A null entry refuses this address; the others fall back to real dialling.
  world->dialer.On(refused.Addr, nullptr);
  c_.Environment = world;
  // One attempt at a time with a long pause makes the order fixed: the good server is dialled only
  // after the refused one has failed.
  c_.Options.ParallelAttempts = 1;
  c_.Options.ExtraTokenPause = 30s;
  env_.service().ServeServerList({refused, good});
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Proxy().Name, good.Name);
  // The server was listening, so zero connections shows that the dial went through the Env.
  EXPECT_EQ(Connections(refused.Name), 0);
  std::vector<std::string> dialled;
  for (const auto& d : world->dialer.Dials()) dialled.push_back(d.address);
  EXPECT_EQ(dialled, (std::vector<std::string>{refused.Addr, good.Addr}));
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kConnFail, 1, 5s));
  EXPECT_EQ(Events::Get().Of(backevent::PROXY_CONNRESULT, state::kConnFail)[0].name, refused.Name);
  (*t)->Close();
  c_.Stop();
  // The feeder and both attempts were the Env's tasks, and all have ended.
  EXPECT_TRUE(world->WaitTasks(5s));
}

TEST_F(ConnectorTest, MeekServersLast) {
  // One attempt at a time, so the events come in the order of the attempts.
  c_.Options.ParallelAttempts = 1;
  c_.Options.ExtraTokenPause = 30s;
  auto meek = proxy_.AddServer({.name = prefix_ + "meek.test", .type = "meek"});
  auto ss1 = Add("ss1.test", ProxyScript::kLogin460);
  auto ss2 = Add("ss2.test", ProxyScript::kLogin460);
  // The meek server heads the list, yet it must be tried after both others.
  env_.service().ServeServerList({meek, ss1, ss2});
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Proxy().Name, meek.Name);
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kTunEstd, 1, 5s));
  auto results = Events::Get().Of(backevent::PROXY_CONNRESULT);
  // Two failed logins, then success and establishment for the meek server.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].res, state::kTunFail);
  EXPECT_EQ(results[1].res, state::kTunFail);
  // The order of the two other servers is left open; neither may be the meek one.
  EXPECT_NE(results[0].name, meek.Name);
  EXPECT_NE(results[1].name, meek.Name);
  EXPECT_EQ(results[2].res, state::kTunSucc);
  EXPECT_EQ(results[2].name, meek.Name);
  EXPECT_EQ(results[3].res, state::kTunEstd);
  // The tunnel carries streams through the front.
  auto dc = (*t)->NewDataConnection();
  ASSERT_TRUE(dc);
  auto rep = fixtures::SocksConnect(*dc, "echo.test", echo_.addr().port);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Rep, socks::kRepSuccess);
  (void)dc->Close();
  (*t)->Close();
}

TEST_F(ConnectorTest, EmptyListTwice) {
  env_.service().ServeServerList({});
  fixtures::LogCapture log;
  const auto start = Clock::now();
  auto t = c_.GetDataTunnelWithDirector(30s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "director server list is empty");
  // The limit is 30 s, so an early end shows that the connector gives up on the second empty list
  // instead of asking until time runs out.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(env_.service().RequestsTo(kListPath).size(), 2u);
  // With nothing to try, no attempt may be logged.
  EXPECT_FALSE(log.Contains("\tconnecting\t"));
}

TEST_F(ConnectorTest, EmptyListTriesTheMonitoredServer) {
  auto monitored = Add("monitored.test");
  c_.Monitor.DelayTooHigh = [] { return true; };
  c_.Monitor.Proxy = [monitored] { return std::make_shared<const path::ProxyInfo>(monitored); };
  env_.service().ServeServerList({});
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Proxy().Name, monitored.Name);
  // The monitored server was named as one to leave out, but is tried once the list turns out
  // empty, without a second request.
  EXPECT_EQ(IgnoreMaps(), std::vector<IgnoreMap>{MapOf({monitored})});
  (*t)->Close();
}

TEST_F(ConnectorTest, FailedListRequestEndsThePasses) {
  env_.service().On(kListPath, fixtures::Reply::Status(460));
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_FALSE(t);
  auto* st = t.error().As<err::ErrorStatus>();
  ASSERT_NE(st, nullptr) << t.error().Text();
  // The status of the director's reply reaches the caller unchanged.
  EXPECT_EQ(st->status(), 460);
}

TEST_F(ConnectorTest, ProxyServerAddresses) {
  // Entries count by IP address with the port removed. A host name, an address without a port and
  // a repeated entry are accepted without an error.
  for (const auto* a : {"10.1.2.3:443", "[2001:db8::1]:443", "name.test:443", "10.1.2.3:443", "no-port"}) {
    c_.AddProxyServer(a);
  }
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},      {"::ffff:10.1.2.3", true}, {"::ffff:a01:203", true}, {"2001:db8::1", true},
      {"10.1.2.4", false},     {"name.test", false},      {"", false},              {"[2001:db8::1]", false},
      {"2001:db8::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c_.IsProxyServer(c.host), c.want) << c.host;
  c_.CleanProxyServers();
  EXPECT_FALSE(c_.IsProxyServer("10.1.2.3"));

  // A pass records the addresses of its list.
  env_.service().ServeServerList({Add("a.test")});
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t);
  // The fake proxy listens on loopback, so its address is known after the pass though the set was
  // cleared above.
  EXPECT_TRUE(c_.IsProxyServer("127.0.0.1"));
  (*t)->Close();
}

TEST_F(ConnectorTest, ConcurrentAddAndCheck) {
  std::atomic<bool> stop{false};
  // The answer is ignored: it depends on how far the loop below has got. The thread is there so
  // that reads overlap the additions.
  std::thread checker([&] {
    while (!stop) c_.IsProxyServer("10.0.0.7");
  });
  for (int i = 0; i < 200; ++i) {
    c_.AddProxyServer("10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100) + ":443");
  }
  EXPECT_TRUE(c_.IsProxyServer("10.0.0.7"));
  stop = true;
  checker.join();
}

TEST_F(ConnectorTest, LogNeverHoldsAKey) {
  // A refused and a successful server, so the log of both outcomes is searched.
  auto refused = Add("refused.test", ProxyScript::kLogin460);
  auto good = Add("good.test");
  env_.service().ServeServerList({refused, good});
  fixtures::LogCapture log;
  auto t = c_.GetDataTunnelWithDirector(5s);
  ASSERT_TRUE(t);
  (*t)->Close();
  ASSERT_TRUE(Events::Get().WaitCount(backevent::PROXY_CONNRESULT, state::kTunFail, 1, 5s));
  // Shows that the servers were logged at all; without this, a missing key would prove nothing.
  EXPECT_TRUE(log.Contains("\"name\":\"" + good.Name + "\""));
  for (const auto& p : {refused, good}) {
    path::ProxyShadowsocksArg arg;
    ASSERT_FALSE(json::Decode(p.Args, arg));
    // An empty key would be found in any text and make the search below meaningless.
    ASSERT_FALSE(arg.Key.empty());
    EXPECT_FALSE(log.Contains(arg.Key)) << p.Name;
  }
}

TEST_F(ConnectorTest, StopEndsThePassesPromptly) {
  struct Case {
    const char* what;
    ProxyScript script;
  } cases[] = {
      {"during the attempts", ProxyScript::kSilent},
      {"during the pause between passes", ProxyScript::kLogin460},
  };
  for (const auto& c : cases) {
    // Each case needs its own connector, because one that was stopped cannot be used again.
    ClientTunnelConnector connector;
    connector.ProxyCaCerts = c_.ProxyCaCerts;
    // With a pause this long, only Stop can end the second case in time.
    connector.Options.PassPause = 30s;
    env_.service().ServeServerList(AddMany(std::string(c.what).substr(0, 6) + "-", 3, c.script));
    // Holds an error until the thread assigns the real result; it is read after the join, so no
    // lock is needed.
    Result<std::shared_ptr<DataTunnel>> r = Fail(Error::New("not run"));
    std::thread run([&] { r = connector.GetDataTunnelWithDirector(30s); });
    // Time to reach the phase under test: waiting on silent servers, or the pause after all logins
    // were refused.
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    connector.Stop();
    run.join();
    EXPECT_LT(Clock::now() - start, 1s) << c.what;
    ASSERT_FALSE(r) << c.what;
    // Stopping has an error of its own, so callers can tell it from a failed connection.
    EXPECT_TRUE(r.error().SameAs(ErrConnectorStopped())) << r.error().Text();
    // A stopped connector starts nothing more.
    EXPECT_FALSE(connector.GetDataTunnelWithDirector(30s));
  }
}

TEST_F(ConnectorTest, TunnelWonAfterStopIsClosedUnannounced) {
  // The delay keeps the login open long enough for Stop to fall in the middle of it.
  auto late = Add("late.test", ProxyScript::kServe, 1500ms);
  env_.service().ServeServerList({late});
  Result<std::shared_ptr<DataTunnel>> r = Fail(Error::New("not run"));
  std::thread run([&] { r = c_.GetDataTunnelWithDirector(5s); });
  // The server has the cookie but has not answered yet, so the attempt is past the point where
  // stopping could prevent the login.
  ASSERT_TRUE(proxy_.WaitStats(late.Name, [](const auto& s) { return !s.cookies.empty(); }, 5s));
  c_.Stop();
  run.join();
  ASSERT_FALSE(r);
  // The login still succeeds; its tunnel is closed and never announced.
  EXPECT_TRUE(proxy_.WaitStats(late.Name, [](const auto& s) { return s.logins == 1 && s.open_tunnels == 0; }, 5s));
  EXPECT_TRUE(Events::Get().Of(backevent::PROXY_CHANGED).empty());
}

}  // namespace
}  // namespace qv::tunnel
