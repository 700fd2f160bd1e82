// test-labels: unit tsan
#include "common/socks/server.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "base/net/tcp.h"
#include "common/socks/message.h"
#include "fixtures/listeners.h"
#include "fixtures/fake_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/scripted_conn.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// Hands every accepted connection to the test; counts Quit.
class RecordingHandler : public Handler {
 public:
  void Quit() override { quits.fetch_add(1); }
  void ServeSocks(SocksConnPtr conn) override { served.Send(std::move(conn)); }

  // Atomic because the serving thread raises it while the test thread reads it.
  std::atomic<int> quits{0};
  Chan<SocksConnPtr> served{64};
};

// The kind of accept error that Serve waits out and retries, in contrast to the closed error,
// which ends it.
class TemporaryError : public ErrorBase {
 public:
  std::string Message() const override { return "temporary"; }
  bool Temporary() const override { return true; }
};

// Accept answers from a script: 't' a temporary error, 'c' a connection;
// after the script, the listener is closed.
class ScriptedListener : public net::Listener {
 public:
  explicit ScriptedListener(std::string script) : script_(std::move(script)) {}
  Result<net::ConnPtr> Accept() override {
    std::lock_guard lk(mu_);
    // Every call past the script's end reports closed, so Serve returns by itself and the test
    // needs no second thread.
    if (pos_ >= script_.size()) return Fail(ErrClosed());
    // Consumes one character per call; anything other than 't' yields a connection.
    if (script_[pos_++] == 't') return Fail(TemporaryError());
    return std::make_shared<fixtures::ScriptedConn>();
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1", 1}; }

 private:
  std::mutex mu_;
  std::string script_;
  size_t pos_ = 0;
};

// The pause after a temporary accept error starts at 5 ms, doubles with each further error and
// stops at 1000 ms: after 640 comes 1000, not 1280. A successful accept resets it, so "tttctt"
// sleeps 5, 10, 20, then 5 and 10 again.
TEST(Server, AcceptBackoff) {
  struct Case {
    const char* script;
    std::vector<int> sleeps_ms;
  } cases[] = {
      {"ttttt", {5, 10, 20, 40, 80}},
      {"tttctt", {5, 10, 20, 5, 10}},
      {"tttttttttttc", {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}},
      {"c", {}},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<RecordingHandler>();
    Server server("", 30s, handler, nullptr);
    auto env = std::make_shared<fixtures::FakeEnv>();
    // The fake clock moves on by itself and records the sleeps. The longest script would otherwise
    // take 4275 ms of real time.
    env->clock.SetAutoAdvance(true);
    server.SetEnv(env);
    Error e = server.Serve(std::make_shared<ScriptedListener>(c.script));
    EXPECT_TRUE(IsClosed(e)) << e.Text();
    std::vector<int> sleeps;
    for (Duration d : env->clock.Sleeps()) {
      sleeps.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    EXPECT_EQ(sleeps, c.sleeps_ms) << c.script;
    // Quit comes once per Serve, however many errors came before the end.
    EXPECT_EQ(handler->quits.load(), 1);
  }
}

// A server on a free loopback port that runs for as long as this object lives. The future is
// declared last and so destroyed first, and since it comes from std::async its destructor blocks
// until Serve has returned. Only then are the server, listener and handler released.
struct Running {
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<net::TcpListener> listener;
  std::shared_ptr<Server> server;
  std::future<Error> served;

  explicit Running(std::shared_ptr<ServerAuthenticator> auth = nullptr, Duration timeout = 5s) {
    listener = *net::ListenTcp("127.0.0.1:0");
    server = NewServer("", timeout, handler, std::move(auth));
    // The task holds this, so the object must stay where it was built.
    served = std::async(std::launch::async, [this] { return server->Serve(listener); });
  }
  ~Running() {
    (void)listener->Close();
    // A test that has already called get leaves the future invalid, and waiting on it then would
    // be undefined behaviour.
    if (served.valid()) served.wait_for(5s);
  }
  std::shared_ptr<net::TcpConn> Dial() { return *net::DialTcp(listener->LocalAddr().String(), 5s); }
};

// Without an authenticator the connection reaches the handler although the client has sent
// nothing. Closing the listener is the normal way to stop: Serve returns the closed error, calls
// Quit once and logs one end.
TEST(Server, ClosingTheListenerEndsServingOnce) {
  fixtures::LogCapture logs;
  Running r;
  auto client = r.Dial();
  auto first = r.handler->served.Recv(After(5s));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Timeout, 5s);

  (void)r.listener->Close();
  ASSERT_EQ(r.served.wait_for(5s), std::future_status::ready);
  Error e = r.served.get();
  EXPECT_TRUE(IsClosed(e)) << e.Text();
  EXPECT_EQ(r.handler->quits.load(), 1);
  EXPECT_EQ(logs.Count("SOCKS server ends"), 1);

  // Changes after the end return at once and change nothing.
  auto other = std::make_shared<RecordingHandler>();
  auto start = Clock::now();
  // With no accept loop left to take up the change, these calls must neither wait for one nor call
  // Quit on either handler.
  r.server->ChangeHandler(other);
  r.server->ChangeAuth(std::make_shared<AnonymousServerAuthenticator>());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(other->quits.load(), 0);
  EXPECT_EQ(r.handler->quits.load(), 1);
  // A served connection is left to its handler.
  EXPECT_FALSE(net::WriteAll(**first, net::AsBytes("still open")));
}

// Two ways to fail: a greeting that offers only method 2 is answered with 05 FF, while version 4
// gets no answer at all. Both connections are then closed and neither is passed to the handler.
TEST(Server, NegotiationFailureClosesOnlyThatConnection) {
  fixtures::LogCapture logs;
  Running r(std::make_shared<AnonymousServerAuthenticator>());
  struct Case {
    std::string greeting;
    std::string answer;
  } cases[] = {
      {"\x05\x01\x02", "\x05\xFF"},
      {std::string("\x04\x01\x00", 3), ""},
  };
  for (const auto& c : cases) {
    auto bad = r.Dial();
    ASSERT_FALSE(net::WriteAll(*bad, net::AsBytes(c.greeting)));
    (void)bad->SetReadDeadline(After(5s));
    std::string got;
    uint8_t buf[16];
    // The answer and the close may arrive in separate reads, so bytes are gathered until a read
    // fails. That failure must be EOF; a timeout would mean that the server kept the connection
    // open.
    for (;;) {
      auto res = bad->Read(buf);
      got.append(reinterpret_cast<char*>(buf), res.n);
      if (res.err) {
        EXPECT_TRUE(IsEof(res.err)) << res.err.Text();
        break;
      }
    }
    EXPECT_EQ(got, c.answer);
  }
  EXPECT_FALSE(r.handler->served.TryRecv());
  EXPECT_EQ(logs.Count("SOCKS negotiation failed"), 2);

  // The server goes on, and the request behind a greeting reaches the handler.
  auto good = r.Dial();
  const std::string request("\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50", 10);
  // Greeting and request go out in one write, before the client has seen the method answer.
  // Negotiation must therefore leave the 10 request bytes readable for the handler.
  ASSERT_FALSE(net::WriteAll(*good, net::AsBytes(std::string("\x05\x01\x00", 3) + request)));
  auto conn = r.handler->served.Recv(After(5s));
  ASSERT_TRUE(conn);
  auto req = ReadSocksRequest(**conn);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->DstHost, "127.0.0.1");
  uint8_t answer[2];
  ASSERT_FALSE(net::ReadFull(*good, answer));
  EXPECT_EQ(answer[1], kMethodNoAuth);
}

// The server's limit is 50 ms and the client's read deadline 5 s, so EOF here can only come from
// the server giving up on the missing greeting.
TEST(Server, SilentClientClosedAfterTimeout) {
  Running r(std::make_shared<AnonymousServerAuthenticator>(), 50ms);
  auto silent = r.Dial();
  (void)silent->SetReadDeadline(After(5s));
  uint8_t buf[4];
  auto res = silent->Read(buf);
  EXPECT_TRUE(IsEof(res.err)) << res.err.Text();
  EXPECT_FALSE(r.handler->served.TryRecv());
}

TEST(Server, ChangesApplyToLaterConnections) {
  Running r;
  auto first = r.Dial();
  // Waiting for delivery settles that the first connection belongs to the old handler. Changing
  // the handler earlier could let it go to the new one.
  ASSERT_TRUE(r.handler->served.Recv(After(5s)));

  auto next = std::make_shared<RecordingHandler>();
  r.server->ChangeHandler(next);
  r.server->ChangeAuth(std::make_shared<AnonymousServerAuthenticator>());
  auto second = r.Dial();
  // The new authenticator expects a greeting, which the first connection did not need.
  ASSERT_FALSE(net::WriteAll(*second, net::AsBytes(std::string("\x05\x01\x00", 3))));
  ASSERT_TRUE(next->served.Recv(After(5s)));
  uint8_t answer[2];
  ASSERT_FALSE(net::ReadFull(*second, answer));
  EXPECT_EQ(answer[1], kMethodNoAuth);
  EXPECT_FALSE(r.handler->served.TryRecv());

  (void)r.listener->Close();
  ASSERT_EQ(r.served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next->quits.load(), 1);
  // Being replaced does not bring a Quit; only the handler in place when serving ends receives it.
  EXPECT_EQ(r.handler->quits.load(), 0);
}

TEST(Server, ServesOnce) {
  Running r;
  (void)r.listener->Close();
  ASSERT_EQ(r.served.wait_for(5s), std::future_status::ready);
  auto again = *net::ListenTcp("127.0.0.1:0");
  // A true Error means failure. The call runs on the test's own thread, so a server that did start
  // again would block here.
  EXPECT_TRUE(r.server->Serve(again));
  EXPECT_EQ(r.handler->quits.load(), 1);
}

// Holds each connection until a read on it fails, counting the wake-ups;
// or, deaf to its connection, just takes its time. finished is set last.
class HoldingHandler : public Handler {
 public:
  explicit HoldingHandler(Duration deaf_for = Duration::zero()) : deaf_for_(deaf_for) {}
  void Quit() override { quits.fetch_add(1); }
  void ServeSocks(SocksConnPtr conn) override {
    // Tells the test that the handler is running before it starts to wait, so a test can act on a
    // connection known to be held.
    entered.Send(1);
    if (deaf_for_ > Duration::zero()) {
      std::this_thread::sleep_for(deaf_for_);
    } else {
      (void)conn->SetReadDeadline(After(10s));
      uint8_t b[1];
      // Data is read and dropped; only an error ends the loop, be it the peer's close, the
      // server's close or the 10-second deadline.
      while (!conn->Read(b).err) {
      }
      woken.fetch_add(1);
      (void)conn->Close();
    }
    finished = true;
  }

  Chan<int> entered{64};
  std::atomic<int> quits{0}, woken{0};
  std::atomic<bool> finished{false};

 private:
  Duration deaf_for_;
};

// A server on 127.0.0.1 with a HoldingHandler, served in a thread of the
// test.
struct Holding {
  std::shared_ptr<HoldingHandler> handler;
  std::shared_ptr<net::TcpListener> listener = *net::ListenTcp("127.0.0.1:0");
  // Serve accepts through this wrapper, which lets a test see how many connections the server
  // itself has taken, while clients dial the address of the listener inside.
  std::shared_ptr<fixtures::CountingListener> counting = std::make_shared<fixtures::CountingListener>(listener);
  // Held by pointer so that a test can destroy the server early and observe what its destructor
  // waits for.
  std::unique_ptr<Server> server;
  std::future<Error> served;

  explicit Holding(std::shared_ptr<ServerAuthenticator> auth = nullptr, Duration deaf_for = Duration::zero(),
                   size_t max_conns = Server::kDefaultMaxConns)
      : handler(std::make_shared<HoldingHandler>(deaf_for)) {
    server = std::make_unique<Server>("", 5s, handler, std::move(auth));
    // Set before the serving thread starts, so the cap holds from the first accept.
    server->SetMaxConns(max_conns);
    served = std::async(std::launch::async, [s = server.get(), ln = counting] { return s->Serve(ln); });
  }
  ~Holding() {
    // The pointer is null when a test has already destroyed the server.
    if (server) server->Close();
    if (served.valid()) served.wait_for(5s);
  }
  std::shared_ptr<net::TcpConn> Dial() { return *net::DialTcp(listener->LocalAddr().String(), 5s); }
  // Waits until the server has accepted n connections.
  bool Accepted(int n) {
    // Polls for up to 5000 rounds of 1 ms, so a server that never accepts makes the check fail and
    // not hang.
    for (int i = 0; i < 5000 && counting->accepted() < n; ++i) std::this_thread::sleep_for(1ms);
    return counting->accepted() >= n;
  }
};

// Reads from c until it fails; the error (bounded by a 5-second deadline).
Error ReadUntilEnd(net::Conn& c) {
  (void)c.SetReadDeadline(After(5s));
  uint8_t buf[64];
  // The read count is bounded as well, since a peer that keeps sending would never produce an
  // error. The closing error is not EOF, so callers that expect EOF fail.
  for (int i = 0; i < 1000; ++i) {
    if (auto r = c.Read(buf); r.err) return r.err;
  }
  return Error::New("too many reads");
}

// Close must reach connections in both stages. The first has sent its greeting and sits in the
// handler; the second stays silent, so its negotiation is still waiting.
TEST(Server, CloseEndsServingAndWakesEveryConnection) {
  Holding h(std::make_shared<AnonymousServerAuthenticator>());
  // One connection in the handler, one still in negotiation.
  auto served = h.Dial();
  ASSERT_FALSE(net::WriteAll(*served, net::AsBytes(std::string("\x05\x01\x00", 3))));
  ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
  auto negotiating = h.Dial();
  // Dial returns once the kernel has completed the connect, which can be before the server
  // accepts. Without this wait, Close might run with the second connection still in the backlog.
  ASSERT_TRUE(h.Accepted(2));

  auto start = Clock::now();
  h.server->Close();
  // Two seconds is less than the 5-second negotiation timeout and the handler's 10-second read
  // deadline, so neither of those can be what ends serving.
  ASSERT_EQ(h.served.wait_for(2s), std::future_status::ready);
  Error e = h.served.get();
  EXPECT_TRUE(IsClosed(e)) << e.Text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(h.handler->quits.load(), 1);
  uint8_t answer[2];
  ASSERT_FALSE(net::ReadFull(*served, answer));
  EXPECT_TRUE(IsEof(ReadUntilEnd(*served)));
  EXPECT_TRUE(IsEof(ReadUntilEnd(*negotiating)));
  // The destructor waits for the handlers, so the counters below are final and can be read without
  // polling.
  h.server.reset();
  EXPECT_EQ(h.handler->woken.load(), 1);
  EXPECT_TRUE(h.handler->finished.load());
}

TEST(Server, ShutdownDrainsAndTheDestructorWaitsForHandlers) {
  {
    Holding h;
    auto client = h.Dial();
    ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
    // Shutdown blocks until the handlers are done, and this handler ends only when the client
    // closes, so the call needs its own thread.
    auto shutdown = std::async(std::launch::async, [&] { return h.server->Shutdown(After(5s)); });
    // Accepting stops at once; the handler is waited for.
    ASSERT_EQ(h.served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(IsClosed(h.served.get()));
    // Still pending after 50 ms: Serve has returned, but the held connection keeps Shutdown
    // waiting.
    EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
    (void)client->Close();
    ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(shutdown.get());
    EXPECT_TRUE(h.handler->finished.load());
    EXPECT_EQ(h.handler->quits.load(), 1);
  }
  {
    // Past the deadline, what remains is closed.
    Holding h;
    auto client = h.Dial();
    ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
    // The client never closes here, so the deadline passes. Shutdown then reports a timeout and
    // closes the connection, which wakes the handler.
    Error e = h.server->Shutdown(After(50ms));
    EXPECT_TRUE(e.Timeout()) << e.Text();
    EXPECT_TRUE(IsEof(ReadUntilEnd(*client)));
    h.server.reset();
    EXPECT_EQ(h.handler->woken.load(), 1);
  }
  {
    // A handler deaf to the close still runs when the server is destroyed:
    // the destructor returns only after it.
    Holding h(nullptr, 100ms);
    auto client = h.Dial();
    ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
    // The handler sleeps for 100 ms without looking at its connection, so closing it cannot cut
    // the wait short.
    h.server.reset();
    EXPECT_TRUE(h.handler->finished.load());
  }
}

// With a cap of 2, both places are taken once two handlers have reported in. The third client's
// dial still succeeds, because the kernel completes it without the server.
TEST(Server, ConnectionCapMakesAcceptWait) {
  Holding h(nullptr, Duration::zero(), 2);
  auto a = h.Dial();
  auto b = h.Dial();
  ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
  ASSERT_TRUE(h.handler->entered.Recv(After(5s)));
  // The kernel takes a third; the server leaves it waiting.
  auto c = h.Dial();
  EXPECT_FALSE(h.handler->entered.Recv(After(200ms)));
  // Once one ends, the waiting one is served.
  (void)a->Close();
  // Closing a makes its handler's read fail; when that handler returns, its place is free and the
  // next accept goes ahead.
  EXPECT_TRUE(h.handler->entered.Recv(After(5s)));
}

// Answers one byte with the same byte, then closes.
class EchoOnceHandler : public Handler {
 public:
  void Quit() override {}
  void ServeSocks(SocksConnPtr conn) override {
    (void)conn->SetDeadline(After(5s));
    uint8_t b[1];
    // ReadFull returns an error value, so the echo is sent only if the byte arrived.
    if (!net::ReadFull(*conn, b)) (void)net::WriteAll(*conn, b);
    (void)conn->Close();
  }
};

// On Linux this directory has one entry per thread of the process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes the thread count after one finished connection, sends 400 more from 16 clients, and
// expects the count to return to that level. A thread left behind by a connection would keep it
// higher.
TEST(Server, ConnectionStormLeavesTheThreadCountAtItsIdleLevel) {
  // This setting outlives the test's objects, so it is reset at the end. The short linger lets
  // idle threads expire within the test.
  SetTaskCache({.max_idle = 16, .linger = 50ms});
  auto listener = *net::ListenTcp("127.0.0.1:0");
  auto server = std::make_shared<Server>("", 5s, std::make_shared<EchoOnceHandler>(), nullptr);
  auto served = std::async(std::launch::async, [&] { return server->Serve(listener); });
  const std::string addr = listener->LocalAddr().String();
  // Idle: serving, with its threads started.
  auto probe = *net::DialTcp(addr, 5s);
  ASSERT_FALSE(net::WriteAll(*probe, net::AsBytes("p")));
  uint8_t b[1];
  ASSERT_FALSE(net::ReadFull(*probe, b));
  (void)probe->Close();
  // Four times the linger, so the thread that served the probe can expire before the baseline is
  // taken. Counting it would raise the limit and could hide a leaked thread.
  std::this_thread::sleep_for(200ms);
  const size_t idle = ThreadCount();

  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto conn = net::DialTcp(addr, 5s);
        // A failed dial is only skipped here; the total of 16 * 25 = 400 echoes checked below then
        // falls short.
        if (!conn) continue;
        (void)(*conn)->SetDeadline(After(5s));
        uint8_t x[1] = {'x'};
        if (!net::WriteAll(**conn, x) && !net::ReadFull(**conn, x) && x[0] == 'x') echoed.fetch_add(1);
        (void)(*conn)->Close();
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(echoed.load(), 16 * 25);
  // Parked threads run out of time; none is left behind.
  size_t now = ThreadCount();
  // Threads expire on their own schedule, so the count is polled for about 5 seconds at most and
  // the loop stops as soon as it is low enough.
  for (int i = 0; i < 500 && now > idle; ++i) {
    std::this_thread::sleep_for(10ms);
    now = ThreadCount();
  }
  // Fewer threads than at the baseline are fine; only a surplus fails.
  EXPECT_LE(now, idle);
  (void)listener->Close();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  SetTaskCache({});
}

TEST(Server, ListenAndServeDefaultsToLoopback) {
  // Hold the default address so ListenAndServe fails at once, naming it.
  auto held = net::ListenTcp("127.0.0.1:1080");
  // Another program may own this port, in which case the bind error would prove nothing about the
  // server.
  if (!held) GTEST_SKIP() << "127.0.0.1:1080 is in use: " << held.error().Text();
  Server server("", 30s, std::make_shared<RecordingHandler>(), nullptr);
  Error e = server.ListenAndServe();
  // The failed bind reveals the address that was tried, so the default can be checked without
  // serving on it.
  EXPECT_NE(e.Text().find("127.0.0.1:1080"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace qv::socks
