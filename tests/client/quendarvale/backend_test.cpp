// test-labels: unit tsan
#include "client/quendarvale/backend.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json/codec.h"
#include "base/net/tcp.h"
#include "client/common/device/device.h"
#include "common/ctrl/user/session.h"
#include "common/socks/dialer.h"
#include "common/socks/message.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"
#include "fixtures/backend_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_servers.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Reply;
using fixtures::StateChange;
using state::State;

// The store the backend itself uses: tests prepare through it what a start will find and check
// what the start left there.
clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

// Whether anything accepts a TCP connection at addr.
bool Accepts(const std::string& addr) {
  auto c = net::DialTcp(addr, 2s);
  if (c) (void)(*c)->Close();
  return c.has_value();
}

class BackendTest : public ::testing::Test {
 protected:
  // Derived fixtures pass options here to make the fake proxy service slow or silent.
  explicit BackendTest(fixtures::FakeProxyServerOptions server = {}) : env_(std::move(server)) {}
  // Lets go of the backend while the fake services in env_ are still there for it.
  void TearDown() override { backend_.reset(); }

  // Starts and waits for the first tunnel.
  void StartConnected(const BackendArgs& args) {
    // Start returns without waiting for the tunnel, so an empty error means just that the
    // listeners are open. The state tells when the tunnel is up.
    ASSERT_FALSE(backend_->Start(args));
    ASSERT_TRUE(env_.WaitState(state::StateConnected));
  }

  // Must stay declared before backend_, whose initialiser uses env_.client.
  fixtures::BackendEnv env_;
  std::shared_ptr<Backend> backend_ = Backend::New(env_.client);
};

TEST_F(BackendTest, ListenFailuresLeaveStateTwo) {
  // Held open to the end of the test, so that its port stays taken through all the cases.
  auto taken = *net::ListenTcp("127.0.0.1:0");
  const std::string taken_addr = taken->LocalAddr().String();
  struct Case {
    const char* label;
    std::string socks, http;
    const char* err;     // in the error text
    bool socks_served;   // the SOCKS5 listener was opened and closed again
  } cases[] = {
      {"SOCKS5 port taken", taken_addr, "127.0.0.1:0", "", false},
      {"HTTP port taken", "127.0.0.1:0", taken_addr, "", true},
      {"SOCKS5 on every interface", "0.0.0.0:0", "127.0.0.1:0", "is not a loopback address", false},
      {"SOCKS5 on a name", "localhost:0", "127.0.0.1:0", "is not a loopback address", false},
      {"HTTP on another address", "127.0.0.1:0", "192.0.2.1:0", "is not a loopback address", true},
      {"HTTP on every IPv6 interface", "127.0.0.1:0", "[::]:0", "is not a loopback address", true},
      {"no port", "127.0.0.1", "127.0.0.1:0", "", false},
  };
  size_t changes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixtures::LogCapture logs;
    auto args = env_.Args();
    args.SocksAddr = c.socks;
    args.HttpAddr = c.http;
    // Counted before the start, since the environment or earlier cases may have sent requests
    // already.
    const size_t requests = env_.session.env.service().Requests().size();
    Error e = backend_->Start(args);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.err), std::string::npos) << e.Text();
    // Each failed start makes two changes, into StateStarting and on to StateListenFailed. After
    // the third case there are six, and the last two, at indexes 4 and 5, are its own.
    changes += 2;
    auto seen = env_.WaitChanges(changes);
    ASSERT_EQ(seen.size(), changes);
    // Just the new state is compared here: the old one is StateStopped for the first case and
    // StateListenFailed for those after it.
    EXPECT_EQ(seen[changes - 2].second, state::StateStarting);
    EXPECT_EQ(seen[changes - 1], StateChange(state::StateStarting, state::StateListenFailed));
    EXPECT_EQ(backend_->GetState(), state::StateListenFailed);
    EXPECT_EQ(backend_->SocksListenAddr(), "");
    EXPECT_EQ(backend_->HttpListenAddr(), "");
    // The SOCKS5 listener is opened before the HTTP one. A bad SOCKS5 address therefore leaves
    // nothing to undo, while a bad HTTP address finds a running SOCKS5 server that must be shut
    // down again, which logs these two lines once.
    EXPECT_EQ(logs.Count("error to serve SOCKS rpoxy"), c.socks_served ? 1 : 0);
    EXPECT_EQ(logs.Count("clientSocksHandler::Quit"), c.socks_served ? 1 : 0);
    EXPECT_EQ(logs.Count("error to serve HTTP/S proxy"), 0);
    EXPECT_TRUE(logs.Contains("backend stopped"));
    // A failed start asks the control service nothing.
    EXPECT_EQ(env_.session.env.service().Requests().size(), requests);
  }
  // Every failed start clears the proxies once, although the client never got as far as running.
  EXPECT_EQ(env_.client->proxies_cleared.load(), static_cast<int>(std::size(cases)));
}

// The plain life of a backend: 0 stopped, 1 starting, 3 connecting, 5 connected, then 6 on the way
// back to 0. Start clears the PAC tips, Stop clears the proxies.
TEST_F(BackendTest, StartAndStop) {
  fixtures::LogCapture logs;
  ASSERT_FALSE(backend_->Start(env_.Args()));
  EXPECT_EQ(env_.client->pac_tips_cleared.load(), 1);
  ASSERT_TRUE(env_.WaitState(state::StateConnected));
  const std::string socks = backend_->SocksListenAddr(), http = backend_->HttpListenAddr();
  EXPECT_TRUE(Accepts(socks));
  EXPECT_TRUE(Accepts(http));
  // The process-wide latency monitor is the connector's.
  auto connector = backend_->Connector();
  // Both members must be set before the next line calls one of them.
  ASSERT_TRUE(connector->Monitor.DelayTooHigh && connector->Monitor.Proxy);
  EXPECT_FALSE(connector->Monitor.DelayTooHigh());
  EXPECT_EQ(logs.Count("Start fail to get data tunnel"), 0);

  EXPECT_EQ(env_.client->proxies_cleared.load(), 0);
  // Stop does its work before it returns, so the state and the closed ports can be checked at
  // once. The proxy service sees the tunnel close in its own time, hence the wait further down.
  backend_->Stop();
  EXPECT_EQ(backend_->GetState(), state::StateStopped);
  EXPECT_EQ(env_.client->proxies_cleared.load(), 1);
  EXPECT_FALSE(Accepts(socks));
  EXPECT_FALSE(Accepts(http));
  // The broker ended with the SOCKS5 server and closed its tunnel.
  EXPECT_TRUE(env_.proxy.WaitStats(env_.kServer, [](const auto& s) { return s.open_tunnels == 0; }, 10s));
  // Stopped: a second Stop does nothing.
  backend_->Stop();
  EXPECT_EQ(env_.WaitChanges(5), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 5}, {5, 6}, {6, 0}}));
  // Five changes and no more: the second Stop reported nothing.
  EXPECT_EQ(env_.states->Size(), 5u);
}

// A start renews the stored device, and none of the outcomes here keeps it from connecting. Each
// case has an environment of its own, so the requests can be counted from zero.
TEST(BackendSession, StartRenewsTheSession) {
  struct Case {
    const char* label;
    std::optional<Reply> reauth;  // none: the registry's renewal
    bool replaced;
  } cases[] = {
      {"renewed", std::nullopt, true},
      {"reply without a device", Reply::Envelope(0, "", "{}"), false},
      {"renewal failed", Reply::Status(503), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixtures::BackendEnv env;
    if (c.reauth) env.session.env.service().On("/director/device/reauth", *c.reauth);
    // Without a logged-in mark or a cached user, the start has to ask the service for the user
    // instead of relying on what an earlier case left in the process.
    device::SetDevLogged(false);
    ctrl::ClearCacheUserInfo();
    // A wrong name to begin with, so the check below shows that the start stored the host's name.
    Db().SetDevName("old name");
    fixtures::LogCapture logs;
    auto backend = Backend::New(env.client);
    ASSERT_FALSE(backend->Start(env.Args()));
    // Start returns once the session calls are done.
    EXPECT_EQ(env.session.Sent("/director/user/info"), 1u);
    EXPECT_EQ(env.session.Sent("/director/device/reauth"), 1u);
    // Just the failed request is logged as an error. A good reply without a device is passed over
    // in silence and the stored device stays.
    EXPECT_EQ(logs.Count("DeviceReAuth Error"), c.reauth && c.reauth->status != 200 ? 1 : 0);
    auto stored = Db().GetDeivce();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CtrlCookie, env.session.device.CtrlCookie);
    // The cookie is the same in all three cases, so the time of authentication is what tells a
    // replaced record from the old one.
    EXPECT_EQ(stored->AuthAt.Unix() != env.session.device.AuthAt.Unix(), c.replaced);
    EXPECT_EQ(Db().GetDevName().value_or(""), host::Hostname());
    EXPECT_TRUE(device::GetDeviceStatus().IsLogged());
    EXPECT_EQ(logs.Count("DirectorAnonymousUserAuth error"), 0);
    ASSERT_TRUE(env.WaitState(state::StateConnected));
    backend->Stop();
  }
}

// Sign-in problems do not fail Start: the error is logged, the device stays marked as not logged
// in, and the tunnel is still set up with the user in the database.
TEST_F(BackendTest, FailedSignInIsLoggedAndTheStartGoesOn) {
  env_.session.env.service().On("/director/user/verify", Reply::Status(503));
  env_.session.env.service().On("/director/user/info", Reply::Status(503));
  device::SetDevLogged(false);
  fixtures::LogCapture logs;
  ASSERT_FALSE(backend_->Start(env_.Args()));
  EXPECT_EQ(logs.Count("DirectorAnonymousUserAuth error"), 1);
  EXPECT_FALSE(device::GetDeviceStatus().IsLogged());
  // The stored user still logs in to the tunnel.
  EXPECT_TRUE(env_.WaitState(state::StateConnected));
}

TEST_F(BackendTest, TwoStartsAtOnce) {
  // Slow control calls keep the first Start holding the lock.
  env_.session.env.service().On("/director/device/reauth", Reply::Envelope(0, "", "{}").After(300ms));
  auto args = env_.Args();
  auto a = std::async(std::launch::async, [&] { return backend_->Start(args); });
  auto b = std::async(std::launch::async, [&] { return backend_->Start(args); });
  Error ea = a.get(), eb = b.get();
  // Either thread may win, so the test asks that exactly one call succeeded and then looks at the
  // error of the other.
  EXPECT_NE(!ea, !eb) << ea.Text() << " / " << eb.Text();
  EXPECT_EQ((ea ? ea : eb).Text(), "[backend] already started");
  ASSERT_TRUE(env_.WaitState(state::StateConnected));
  EXPECT_EQ(backend_->Start(args).Text(), "[backend] already started");
  // One renewal and three state changes in total: the refused starts turned back before they
  // touched the session or the state.
  EXPECT_EQ(env_.session.Sent("/director/device/reauth"), 1u);
  EXPECT_EQ(env_.WaitChanges(3), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 5}}));
  EXPECT_EQ(env_.states->Size(), 3u);
}

// The flag lives in two places. The database holds the value a start reads, and the running
// handler holds the one in force. The backend's SetProxyAll changes the handler alone and does
// nothing when there is none.
TEST_F(BackendTest, SetProxyAllReachesOnlyTheRunningHandler) {
  fixtures::LogCapture logs;
  backend_->SetProxyAll(true);
  EXPECT_EQ(logs.Count("proxyall changed"), 0);
  EXPECT_EQ(backend_->SocksHandler(), nullptr);
  // The next start reads the stored flag.
  Db().SetProxyAll(true);
  StartConnected(env_.Args());
  // The test keeps its own reference, so the handler can still be examined after Stop.
  auto handler = backend_->SocksHandler();
  EXPECT_TRUE(handler->ProxyAll());
  backend_->SetProxyAll(false);
  EXPECT_FALSE(handler->ProxyAll());
  EXPECT_EQ(logs.Count("proxyall changed"), 1);
  // Still the value stored before the start: the call on the backend did not write to the
  // database.
  EXPECT_TRUE(Db().GetProxyAll());
  backend_->Stop();
  backend_->SetProxyAll(true);
  // Stop has detached the handler, so the new value does not reach it and no change is logged.
  EXPECT_FALSE(handler->ProxyAll());
  EXPECT_EQ(logs.Count("proxyall changed"), 1);
}

TEST_F(BackendTest, EveryStartMakesItsOwnConnectorAndHandler) {
  StartConnected(env_.Args());
  auto connector = backend_->Connector();
  auto handler = backend_->SocksHandler();
  EXPECT_TRUE(connector->IsProxyServer("127.0.0.1"));
  backend_->Stop();
  // The old connector was stopped with its handler: one-shot.
  auto late = connector->GetDataTunnelWithDirector(1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), tunnel::ErrConnectorStopped().Text());

  StartConnected(env_.Args());
  // The test still holds the old connector and handler, so their addresses cannot have been reused
  // and unequal pointers do mean new objects.
  EXPECT_NE(backend_->Connector(), connector);
  EXPECT_NE(backend_->SocksHandler(), handler);
  // One login for each connector: the second start did not take over the first one's tunnel.
  EXPECT_EQ(env_.proxy.Stats(env_.kServer).logins, 2);
  // Routed through the new handler and tunnel.
  socks::SocksDialer dialer{.Timeout = 5s};
  fixtures::EchoServer echo;
  auto c = dialer.Dial(backend_->SocksListenAddr());
  ASSERT_TRUE(c);
  // Asks for the listed domain by name, which routes it through the tunnel. The stream count below
  // confirms that the echo did not go out directly.
  ASSERT_FALSE(socks::WriteSocksRequest(**c, {socks::kCmdConnect, socks::kHostDomain, env_.kListed,
                                              echo.addr().port})
                   .err);
  auto reply = socks::ReadSocksReply(**c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Rep, socks::kRepSuccess);
  auto echoed = fixtures::Echoed(**c, "through the second tunnel");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "through the second tunnel");
  EXPECT_EQ(env_.proxy.Stats(env_.kServer).streams, 1);
  (void)(*c)->Close();
}

// When recovery gives up there is no second attempt: one server list request, one logged failure,
// then StateTunnelFailed. The listeners are closed and the proxies cleared on this path as well,
// without a call to Stop.
TEST_F(BackendTest, RecoveryGivingUpLeavesStateFour) {
  // A service code on which session recovery gives up.
  env_.session.env.service().On("/director/server/list", Reply::Envelope(1009, "more than three"));
  fixtures::LogCapture logs;
  ASSERT_FALSE(backend_->Start(env_.Args()));
  // Taken while the listener is up, because the address is needed after it has gone.
  const std::string socks = backend_->SocksListenAddr();
  ASSERT_TRUE(env_.WaitState(state::StateTunnelFailed));
  EXPECT_EQ(env_.WaitChanges(3), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 4}}));
  EXPECT_EQ(env_.session.Sent("/director/server/list"), 1u);
  EXPECT_EQ(logs.Count("Start fail to get data tunnel"), 1);
  EXPECT_FALSE(Accepts(socks));
  EXPECT_EQ(env_.client->proxies_cleared.load(), 1);
  // A Stop in 4 does nothing; a new Start is allowed.
  backend_->Stop();
  EXPECT_EQ(backend_->GetState(), state::StateTunnelFailed);
  // Puts a working reply back in place of the error, so that the next start can succeed.
  env_.session.env.service().ServeServerList({env_.server});
  StartConnected(env_.Args());
}

TEST_F(BackendTest, NoUserRecoversAndTriesAgain) {
  // No user stored, and the start's own sign-in fails: the first attempt
  // meets 460, recovery signs the device's user in again, the second
  // attempt gets the tunnel.
  Db().CleanUser();
  auto user = env_.session.user;
  // Tells the calls apart: number 0 is the start's own sign-in and gets 503, number 1 comes from
  // recovery and gets the user.
  std::atomic<int> sign_ins{0};
  env_.session.env.service().On("/director/user/device/auth", [&](const fixtures::RecordedRequest&) {
    if (sign_ins.fetch_add(1) == 0) return Reply::Status(503);
    return Reply::Envelope(0, "", json::Encode(path::AuthReply{user}).value());
  });
  fixtures::LogCapture logs;
  ASSERT_FALSE(backend_->Start(env_.Args()));
  EXPECT_EQ(logs.Count("DirectorAnonymousUserAuth error"), 1);
  ASSERT_TRUE(env_.WaitState(state::StateConnected));
  EXPECT_EQ(env_.WaitChanges(3), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 5}}));
  EXPECT_EQ(logs.Count("Start fail to get data tunnel"), 1);
  EXPECT_TRUE(logs.Contains("Invalid Cookie"));
  EXPECT_EQ(sign_ins.load(), 2);
  // Two attempts but one server list request, so the first attempt failed before it got that far.
  EXPECT_EQ(env_.session.Sent("/director/server/list"), 1u);
  // Recovery stored the user it was given, which is what the second attempt logged in with.
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, user.CtrlCookie);
}

TEST_F(BackendTest, AtMostTwoAttempts) {
  // Every attempt fails at once with 460 and recovery never helps.
  Db().CleanUser();
  env_.session.env.service().On("/director/user/device/auth", Reply::Status(503));
  // The check below works on the difference, so sign-ins made before this start do not count.
  const size_t before = env_.session.Sent("/director/user/device/auth");
  fixtures::LogCapture logs;
  ASSERT_FALSE(backend_->Start(env_.Args()));
  ASSERT_TRUE(env_.WaitState(state::StateTunnelFailed));
  EXPECT_EQ(logs.Count("Start fail to get data tunnel"), 2);
  // The start's sign-in and one recovery after each attempt.
  EXPECT_EQ(env_.session.Sent("/director/user/device/auth") - before, 3u);
  EXPECT_EQ(env_.WaitChanges(3), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 4}}));
}

class SlowLogin : public BackendTest {
 protected:
  // Half a second of login delay keeps the backend in StateConnecting long enough for the test to
  // act in that state.
  SlowLogin() : BackendTest({.login_delay = 500ms}) {}
};

// Stop has an effect once the tunnel is up. Called earlier it returns without a state change,
// leaves the listeners open and does not cancel the connection attempt, so a caller who wants to
// stop has to call it again later. The final list of changes shows just the second call.
TEST_F(SlowLogin, StopWhileConnectingIsIgnored) {
  ASSERT_FALSE(backend_->Start(env_.Args()));
  EXPECT_EQ(backend_->GetState(), state::StateConnecting);
  backend_->Stop();
  EXPECT_EQ(backend_->GetState(), state::StateConnecting);
  EXPECT_TRUE(Accepts(backend_->SocksListenAddr()));
  ASSERT_TRUE(env_.WaitState(state::StateConnected));
  backend_->Stop();
  EXPECT_EQ(env_.WaitChanges(5), (std::vector<StateChange>{{0, 1}, {1, 3}, {3, 5}, {5, 6}, {6, 0}}));
}

class SilentServer : public BackendTest {
 protected:
  SilentServer() : BackendTest({.script = fixtures::ProxyScript::kSilent}) {}
};

// Exit is the way to break off a connection attempt, which Stop does not do. It also lasts: a
// later Start returns no error but ends in StateTunnelFailed again.
TEST_F(SilentServer, ExitCancelsTheFirstTunnel) {
  auto args = env_.Args();
  // Far longer than the 10 second waits below, so the attempt can end in time just by being
  // cancelled and not by running out.
  args.TunnelTimeout = std::chrono::seconds(300);
  ASSERT_FALSE(backend_->Start(args));
  // Waits until the attempt has reached the server, so that Exit meets it in the middle and not
  // before it began.
  ASSERT_TRUE(env_.proxy.WaitStats(env_.kServer, [](const auto& s) { return s.connections > 0; }, 10s));
  backend_->Exit();
  ASSERT_TRUE(env_.WaitState(state::StateTunnelFailed, 10s));
  // A start after the exit gets nowhere either.
  ASSERT_FALSE(backend_->Start(args));
  EXPECT_TRUE(env_.WaitState(state::StateTunnelFailed, 10s));
}

// Sends a head and the first half of its body at once, the rest once let
// go; reads the request head first.
class GatedSource : public fixtures::LoopbackServer {
 public:
  // Size of each half. The body is twice this, 614400 bytes.
  static constexpr size_t kHalf = 300 * 1024;
  GatedSource() {
    // 7 and 26 share no factor, so the text runs through all the letters before it repeats: a, h,
    // o, v, c and so on.
    for (size_t i = 0; i < 2 * kHalf; ++i) body_.push_back(static_cast<char>('a' + i * 7 % 26));
    // Comes last because Serve may run from here on and reads body_.
    Run();
  }
  // Opening the latch first frees a Serve that is waiting on it. Stop has to be called here and
  // not left to the base class, because Serve uses members that are gone by then.
  ~GatedSource() override {
    go_.Close();
    Stop();
  }
  void Release() { go_.Close(); }
  const std::string& body() const { return body_; }

 protected:
  void Serve(net::Conn& conn) override {
    std::string head;
    uint8_t b;
    // Read one byte at a time up to the blank line. The size limit ends the loop for a client that
    // does not send one.
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
      if (conn.Read({&b, 1}).err) return;
      head.push_back(static_cast<char>(b));
    }
    // The length announces the whole body, so after the first half a client knows that more is to
    // come and keeps the connection open.
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    if (net::WriteAll(conn, net::AsBytes(out)) ||
        net::WriteAll(conn, net::AsBytes(std::string_view(body_).substr(0, kHalf)))) {
      return;
    }
    // One latch serves every connection, so a single Release lets both downloads go on. The second
    // half is sent even if the 30 seconds run out first.
    go_.WaitFor(30s);
    (void)net::WriteAll(conn, net::AsBytes(std::string_view(body_).substr(kHalf)));
  }

 private:
  std::string body_;
  Latch go_;
};

// Reads until want bytes arrived or the stream ends.
std::string ReadUpTo(net::Conn& c, size_t want) {
  // May return less than asked for: on an error, the end of the stream, or 10 seconds without
  // data. The deadline is set anew for each read. Callers have to check the size.
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < want) {
    (void)c.SetReadDeadline(Clock::now() + 10s);
    // Asks for no more than is still missing, so bytes past want stay in the connection for the
    // next call.
    auto r = c.Read(std::span(buf).first(std::min(buf.size(), want - got.size())));
    // Appended before the error is looked at, as a read can report bytes and an error together.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return got;
}

// Stop closes the listeners and the tunnel but leaves direct connections that are already running
// alone. The test holds two downloads at their half, stops and starts the backend, and then lets
// them finish.
TEST_F(BackendTest, DownloadsRunOnAcrossAStopAndTheNextStart) {
  GatedSource source;
  StartConnected(env_.Args());
  const std::string port = std::to_string(source.addr().port);
  // Through SOCKS5 the origin is spoken to directly, so the request names just the path. The HTTP
  // proxy needs the full address in its request line, as built further down.
  const std::string get = "GET /big HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";

  // One download through the SOCKS5 proxy, one through the HTTP proxy, both
  // direct.
  socks::SocksDialer dialer{.Timeout = 10s};
  auto via_socks = dialer.Dial(backend_->SocksListenAddr());
  ASSERT_TRUE(via_socks);
  ASSERT_FALSE(
      socks::WriteSocksRequest(**via_socks, {socks::kCmdConnect, socks::kHostIPv4, "127.0.0.1", source.addr().port})
          .err);
  ASSERT_TRUE(socks::ReadSocksReply(**via_socks));
  ASSERT_FALSE(net::WriteAll(**via_socks, net::AsBytes(get)));
  auto via_http = net::DialTcp(backend_->HttpListenAddr(), 5s);
  ASSERT_TRUE(via_http);
  const std::string proxied = "GET http://127.0.0.1:" + port + "/big HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  ASSERT_FALSE(net::WriteAll(**via_http, net::AsBytes(proxied)));
  std::vector<net::Conn*> downloads = {via_socks->get(), via_http->get()};
  std::vector<std::string> got(2);
  for (size_t i = 0; i < 2; ++i) {
    // The count includes the head, while the source has sent the head and a full half of the body.
    // These bytes are therefore sure to come before the latch opens.
    got[i] = ReadUpTo(*downloads[i], GatedSource::kHalf);
    ASSERT_NE(got[i].find("\r\n\r\n"), std::string::npos);
  }

  // Run on another thread so that a Stop that waits for the downloads shows up as a timeout and
  // does not hang the test.
  auto stopped = std::async(std::launch::async, [&] { backend_->Stop(); });
  const bool prompt = stopped.wait_for(10s) == std::future_status::ready;
  // The future's destructor waits for Stop to return. Were the downloads not let go first, the
  // failing assertion below would hang on them while leaving the test.
  if (!prompt) source.Release();
  ASSERT_TRUE(prompt) << "Stop waited for the downloads";
  EXPECT_EQ(backend_->GetState(), state::StateStopped);
  // Nor does the next start end them.
  StartConnected(env_.Args());

  source.Release();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "SOCKS5" : "HTTP");
    const size_t head = got[i].find("\r\n\r\n") + 4;
    // Asks for exactly the rest. With the source's own 43-byte head, 307200 bytes read so far
    // leave 43 + 614400 - 307200 = 307243. The head is measured in each response because a proxy
    // may change it.
    got[i] += ReadUpTo(*downloads[i], head + source.body().size() - got[i].size());
    EXPECT_EQ(got[i].size() - head, source.body().size());
    EXPECT_TRUE(got[i].substr(head) == source.body());
    (void)downloads[i]->Close();
  }
}

// Pins the values a start gets from default settings. Just the CA certificate has to be supplied,
// and it is kept both as text and in parsed form.
TEST(BackendArgsTest, FromTheSettings) {
  clientConfig config;
  config.ProxyCaCert = fixtures::SharedTestCa().cert_pem();
  auto args = NewBackendArgs(config);
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(args->HttpAddr, "127.0.0.1:19180");
  EXPECT_EQ(args->SocksAddr, "127.0.0.1:19181");
  EXPECT_EQ(args->PingCheckCount, 5);
  EXPECT_EQ(args->PingHighest, 100);
  EXPECT_EQ(args->ProxyCaCertsBytes, config.ProxyCaCert);
  EXPECT_NE(args->ProxyCaCerts, nullptr);
  EXPECT_EQ(args->Routing.DirectHosts, config.DirectHosts);
  EXPECT_EQ(args->SocksTimeout, 30s);
  EXPECT_EQ(args->HttpSocksTimeout, 300s);
  EXPECT_EQ(args->TunnelTimeout, 300s);
  EXPECT_EQ(args->Connector.PassPause, config.ConnectorPassPause);

  // Text that is not a certificate fails here, before a backend is started with it.
  config.ProxyCaCert = "not a certificate";
  EXPECT_FALSE(NewBackendArgs(config));
}

}  // namespace
}  // namespace qv::quendarvale
