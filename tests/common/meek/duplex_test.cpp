// test-labels: unit tsan
#include "common/meek/duplex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/net/tcp.h"
#include "fixtures/log_capture.h"
#include "fixtures/poll_server.h"
#include "fixtures/test_ca.h"

namespace qv::meek {
namespace {

using namespace std::chrono_literals;
using fixtures::PollExchange;
using fixtures::PollFault;
using fixtures::PollServer;
using fixtures::PollServerOptions;
using Exchanges = std::vector<PollExchange>;

// Short enough for retries to finish quickly, yet long enough to be measured between two requests.
constexpr Duration kPause = 20ms;

// A transport over TCP, or TLS trusting the test CA, that counts its dials.
std::shared_ptr<SimpleSingleThreadTransport> NewTransport(std::shared_ptr<std::atomic<int>> dials) {
  auto t = std::make_shared<SimpleSingleThreadTransport>();
  t->Dial = [dials](std::string_view, std::string_view addr) -> Result<net::ConnPtr> {
    // Counted before the outcome is known, so failed dials count too; the test without a server
    // relies on that.
    ++*dials;
    auto c = net::DialTcp(addr, 5s);
    if (!c) return Fail(c.error());
    return net::ConnPtr(*c);
  };
  t->DialTLS = [dials](std::string_view, std::string_view addr) {
    ++*dials;
    return fixtures::DialSharedCaTls(addr);
  };
  t->WriteTimeout = 5s;
  t->ReadTimeout = 5s;
  return t;
}

// Opens sessions; declared after the server and before the sessions, so
// that the sessions close first and the loops end while the server still
// answers their last requests.
struct Client {
  std::shared_ptr<std::atomic<int>> send_dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> recv_dials = std::make_shared<std::atomic<int>>(0);
  // Weak, so that watching the transports doesn't keep them alive. Each Open() replaces the list,
  // so one Client checks only the session it opened last.
  std::vector<std::weak_ptr<void>> transports;

  // The loops own the transports, so their release shows that both loops have ended. This runs
  // while the server still answers, provided the declaration order described above is kept.
  ~Client() { EXPECT_TRUE(fixtures::WaitReleased(transports, 10s)) << "the session's loops go on"; }

  Result<net::ConnPtr> Open(const std::string& url, std::string host = "", Duration pause = kPause) {
    // Used only to parse the URL; the generator makes its own requests from it.
    auto parsed = http::NewRequest("POST", url);
    if (!parsed) return Fail(parsed.error());
    auto gen = std::make_shared<DomainFrontingPollRequestGenerator>(parsed->url, std::move(host));
    auto send = NewTransport(send_dials);
    auto recv = NewTransport(recv_dials);
    transports = {send, recv};
    return NewDuplexClientSession(send, recv, gen, DuplexOptions{pause});
  }
};

// Collects what its sessions receive.
struct Sink {
  // Guards `got` and `ended`, which the server's session writes while the test polls them.
  std::mutex mu;
  std::string got;
  bool ended = false;

  PollServer::Acceptor Acceptor() {
    // The acceptor refers to this Sink, so the Sink must be declared before the server and outlive
    // it.
    return [this](net::ConnPtr c) {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        // The lock is taken only after the blocking read, or WaitFor() and Got() would stall until
        // data came.
        auto r = c->Read(buf);
        std::lock_guard lk(mu);
        // Appended before the error is looked at, because a read may return its last bytes
        // together with the end of the stream.
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          ended = true;
          break;
        }
      }
    };
  }
  // Waits for at least `n` bytes and, if `end` is set, also for the stream to finish. Polling
  // every 5 ms avoids a condition variable; false means the time ran out.
  bool WaitFor(size_t n, bool end, Duration within) {
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lk(mu);
      if (got.size() >= n && (!end || ended)) return true;
    }
    return false;
  }
  std::string Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  (void)c.SetReadDeadline(After(5s));
  auto e = net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  // A failure comes back as text, so a comparison with the expected message fails and prints the
  // reason.
  return e ? "error: " + e.Text() : out;
}

// An empty `ctrl` selects the data requests, which carry no control header; SYN-DUPLEX,
// DUPLEX-RECV and FIN name the others.
Exchanges OfKind(const Exchanges& all, std::string_view ctrl) {
  Exchanges out;
  for (const auto& e : all) {
    if (e.ctrl == ctrl) out.push_back(e);
  }
  return out;
}

// Makes a condition for PollServer::WaitFor() that holds from `n` matching exchanges on, so extra
// ones don't break it. The lambda keeps only a view of `ctrl`; pass a literal or something that
// outlives the wait.
auto CountOf(std::string_view ctrl, size_t n) {
  return [ctrl, n](const Exchanges& all) { return OfKind(all, ctrl).size() >= n; };
}

// The exchanges once none came for a while: both loops have ended. Empty
// when they go on.
Exchanges WhenQuiet(const PollServer& server) {
  // No real count equals this start value, so at least two looks 200 ms apart are needed. An idle
  // long poll must end well within that interval, or a running session would look quiet; the tests
  // that call this set long_poll to 50 ms or less.
  size_t last = SIZE_MAX;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto all = server.Exchanges();
    if (all.size() == last) return all;
    last = all.size();
  }
  return {};
}

// A fault for the first `times` requests of one kind.
fixtures::PollInterceptor FaultFirst(std::string ctrl, int times, PollFault fault) {
  // Kept on the heap so that all copies of the returned function count together, and atomic
  // because requests of both loops can arrive at the same time.
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](const PollExchange& e) {
    // With `times` 2 the first two matching requests get the fault and the third passes. A
    // negative `times` skips the counter, so each match fails. Requests of other kinds aren't
    // counted.
    if (e.ctrl != ctrl || (times >= 0 && ++*seen > times)) return PollFault{};
    return fault;
  };
}

TEST(PollSession, SessionIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = genSessionID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 11u) << *id;
    // Only letters, digits, + and / may occur, so a padding sign would fail here.
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << *id;
    seen.insert(*id);
  }
  // Fewer than 50 entries in the set would mean that an identifier was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PollSession, GeneratedRequests) {
  struct {
    const char* url;
    const char* host;
    const char* want_target;
  } cases[] = {
      {"https://front.test/tunnel?k=v", "203.0.113.7:443", "/tunnel?k=v"},
      {"http://127.0.0.1:8080", "", ""},
  };
  for (const auto& c : cases) {
    DomainFrontingPollRequestGenerator gen(http::NewRequest("GET", c.url)->url, c.host);
    auto req = gen.GenerateRequest("abc");
    ASSERT_TRUE(req) << c.url;
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->url.buffer(), c.url);
    EXPECT_EQ(req->host, c.host);
    EXPECT_EQ(http::Get(req->header, "Connection"), "keep-alive");
    EXPECT_EQ(req->body, "abc");
  }
  // A URL without scheme and host gives nothing to connect to, so the generator must report an
  // error rather than build the request.
  DomainFrontingPollRequestGenerator relative(http::Url("/tunnel"), "x");
  EXPECT_FALSE(relative.GenerateRequest(""));
}

TEST(PollSession, HandshakeOutcomes) {
  // A 205 says the session has ended and stops the handshake at once, after one SYN. Other
  // failures are retried up to five tries, so two 500s followed by a success make three SYNs.
  struct {
    const char* name;
    int status;  // answer to the first SYNs
    int times;   // how many (-1: all)
    const char* want_error;
    size_t want_syns;
  } cases[] = {
      {"ended", 205, -1, "write: connection reset by peer", 1},
      {"failing", 500, -1, "i/o timeout", 5},
      {"recovering", 500, 2, nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollServerOptions o;
    o.intercept = FaultFirst("SYN-DUPLEX", c.times, {c.status});
    PollServer server(fixtures::EchoSession, o);
    fixtures::LogCapture log;
    Client client;
    auto start = Clock::now();
    auto s = client.Open(server.BaseUrl());
    auto syns = OfKind(server.Exchanges(), "SYN-DUPLEX");
    EXPECT_EQ(syns.size(), c.want_syns);
    for (size_t i = 1; i < syns.size(); ++i) {
      // The pause runs from one answer to the next request, not from request to request.
      EXPECT_GE(syns[i].received - syns[i - 1].answered, kPause);
    }
    if (c.want_error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want_error);
      EXPECT_TRUE(log.Contains("fail to finish a SYN request: "));
      // Five tries mean five pauses.
      EXPECT_GE(Clock::now() - start, static_cast<int>(c.want_syns / 5) * 5 * kPause);
      // After a failed handshake the receiving loop must not have started.
      EXPECT_FALSE(server.WaitFor(CountOf("DUPLEX-RECV", 1), 100ms));
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      (void)(*s)->Close();
    }
  }
}

TEST(PollSession, HandshakeWithoutServerTimesOut) {
  // Listening on port 0 yields a free port, and closing the listener again leaves an address where
  // nobody answers.
  auto ln = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string url = "http://" + (*ln)->LocalAddr().String() + "/";
  (void)(*ln)->Close();
  Client client;
  auto s = client.Open(url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "i/o timeout");
  // Each try dials anew because no connection was ever kept. The receiving transport isn't used
  // before the handshake succeeds.
  EXPECT_EQ(client.send_dials->load(), 5);
  EXPECT_EQ(client.recv_dials->load(), 0);
}

TEST(PollSession, EchoOverHttpAndHttps) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    PollServerOptions o;
    o.https = https;
    o.host = "203.0.113.7:8443";
    PollServer server(fixtures::EchoSession, o);
    Client client;
    // The base URL already ends in a slash, so the path is added without one.
    auto s = client.Open(server.BaseUrl() + "tunnel?k=v", o.host);
    ASSERT_TRUE(s) << s.error().Text();
    net::Conn& conn = **s;
    for (std::string msg : {"hello", "world"}) {
      ASSERT_FALSE(net::WriteAll(conn, net::AsBytes(msg)));
      EXPECT_EQ(ReadN(conn, msg.size()), msg);
    }
    EXPECT_EQ(conn.LocalAddr().host, "127.0.0.1");
    EXPECT_EQ(conn.RemoteAddr().host, "127.0.0.1");
    (void)conn.SetReadDeadline(After(30ms));
    uint8_t b[1];
    // With both echoes read nothing is left, and the expired deadline must show as a timeout, not
    // as the end of the stream.
    EXPECT_TRUE(conn.Read(b).err.Timeout());
    EXPECT_FALSE(conn.Close());
    // Closing a second time must be harmless and, as the count further down the file confirms for
    // one close, not report an error.
    EXPECT_FALSE(conn.Close());
    ASSERT_TRUE(server.WaitFor(CountOf("FIN", 1), 5s));

    auto all = server.Exchanges();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().ctrl, "SYN-DUPLEX");
    std::string id = all.front().session_id;
    EXPECT_EQ(id.size(), 11u);
    for (const auto& e : all) {
      EXPECT_EQ(e.request.method, "POST");
      EXPECT_EQ(e.request.target, "/tunnel?k=v");
      EXPECT_EQ(e.request.host, o.host);
      EXPECT_EQ(e.request.HeaderExact("Connection"), "keep-alive");
      // The identifier chosen for the handshake has to go with all later requests, since it is
      // what ties them to one session.
      EXPECT_EQ(e.session_id, id);
      if (e.ctrl != "") {
        EXPECT_EQ(e.request.body, "");
      }
    }
    auto data = OfKind(all, "");
    // The echo of "hello" is awaited before "world" is written, so the two can't share a request.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].request.body, "hello");
    auto names = data[0].request.HeaderNames();
    // A data request leaves the control header out entirely rather than sending it empty.
    EXPECT_EQ(std::count(names.begin(), names.end(), "X-Session-Ctrl"), 0);
    EXPECT_EQ(server.Sessions(), 1);
  }
}

TEST(PollSession, DataRequestRetriedWithTheSameBody) {
  PollServerOptions o;
  // Only the first data request is refused, so the expected sequence is "first" with 503, "first"
  // with 200, then "second". Sending "second" before the retry succeeded would break the stream's
  // order.
  o.intercept = FaultFirst("", 1, {503});
  PollServer server(fixtures::EchoSession, o);
  Client client;
  auto s = client.Open(server.BaseUrl());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE(net::WriteAll(**s, net::AsBytes("first")));
  EXPECT_EQ(ReadN(**s, 5), "first");
  ASSERT_FALSE(net::WriteAll(**s, net::AsBytes("second")));
  EXPECT_EQ(ReadN(**s, 6), "second");
  // The echo may overtake the record of the request that carried it.
  ASSERT_TRUE(server.WaitFor(CountOf("", 3), 5s));
  auto data = OfKind(server.Exchanges(), "");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].status, 503);
  EXPECT_EQ(data[0].request.body, "first");
  EXPECT_EQ(data[1].status, 200);
  EXPECT_EQ(data[1].request.body, "first");
  EXPECT_EQ(data[2].request.body, "second");
  (void)(*s)->Close();
}

TEST(PollSession, LargeWriteLeavesAsOrderedRequests) {
  Sink sink;
  PollServer server(sink.Acceptor());
  Client client;
  auto s = client.Open(server.BaseUrl());
  ASSERT_TRUE(s) << s.error().Text();
  std::string big(300000, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 65536-byte pieces alike. Adding i /
  // 65536 shifts each piece, so swapped or doubled pieces change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65536);
  ASSERT_FALSE(net::WriteAll(**s, net::AsBytes(big)));
  ASSERT_TRUE(sink.WaitFor(big.size(), false, 10s));
  EXPECT_TRUE(sink.Got() == big);
  // The sink can have all the bytes before the last request is recorded, so wait for the records
  // as well.
  ASSERT_TRUE(server.WaitFor(
      [&](const Exchanges& all) {
        size_t sent = 0;
        for (const auto& d : OfKind(all, "")) sent += d.request.body.size();
        return sent >= big.size();
      },
      5s));
  auto data = OfKind(server.Exchanges(), "");
  // 300000 bytes at no more than 65536 each need at least five requests.
  EXPECT_GE(data.size(), 5u);
  std::string joined;
  for (const auto& d : data) {
    EXPECT_GE(d.request.body.size(), 1u);
    EXPECT_LE(d.request.body.size(), 65536u);
    joined += d.request.body;
  }
  EXPECT_TRUE(joined == big);
  (void)(*s)->Close();
}

TEST(PollSession, EmptyLongPollIsFollowedAtOnce) {
  PollServerOptions o;
  o.long_poll = 50ms;
  PollServer server(fixtures::EchoSession, o);
  Client client;
  // With the real pause, a loop that waited between polls would show it.
  auto s = client.Open(server.BaseUrl(), "", 2s);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(server.WaitFor(CountOf("DUPLEX-RECV", 4), 5s));
  auto polls = OfKind(server.Exchanges(), "DUPLEX-RECV");
  // The last poll may still be open, so it serves only as the end of the final gap and its own
  // answer isn't checked.
  for (size_t i = 0; i + 1 < polls.size(); ++i) {
    EXPECT_EQ(polls[i].status, 200);
    EXPECT_EQ(polls[i].response_body, "");
    // A loop that paused between polls would need 2 s here.
    EXPECT_LT(polls[i + 1].received - polls[i].answered, 1s);
  }
  // All polls share one connection; an empty answer is no reason to dial again.
  EXPECT_EQ(client.recv_dials->load(), 1);
  (void)(*s)->Close();
}

TEST(PollSession, CloseSendsOneFinAfterTheData) {
  struct {
    const char* name;
    int fin_failures;  // FINs answered 500 first
    size_t want_fins;
  } cases[] = {{"answered", 0, 1}, {"retried", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    PollServerOptions o;
    o.long_poll = 50ms;
    o.intercept = FaultFirst("FIN", c.fin_failures, {500});
    PollServer server(sink.Acceptor(), o);
    Client client;
    auto s = client.Open(server.BaseUrl());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE(net::WriteAll(**s, net::AsBytes("tail")));
    EXPECT_FALSE((*s)->Close());
    ASSERT_TRUE(sink.WaitFor(4, true, 5s));
    EXPECT_EQ(sink.Got(), "tail");
    ASSERT_TRUE(server.WaitFor(CountOf("FIN", c.want_fins), 5s));
    // Comes back empty if the loops never stop, and then the count below fails.
    auto all = WhenQuiet(server);
    ASSERT_EQ(OfKind(all, "FIN").size(), c.want_fins);
    EXPECT_EQ(OfKind(all, "").size(), 1u);
    // The search that follows has no bound of its own; the assertion above guarantees that there
    // is a FIN to find.
    size_t first_fin = 0;
    while (all[first_fin].ctrl != "FIN") ++first_fin;
    // Taken from the last FIN, since one answered 500 doesn't end the session. Only polls that
    // arrive after this moment must get 205; earlier ones may still end normally.
    TimePoint ended = OfKind(all, "FIN").back().answered;
    for (size_t i = first_fin + 1; i < all.size(); ++i) {
      EXPECT_NE(all[i].ctrl, "") << i;
      if (all[i].ctrl == "DUPLEX-RECV" && all[i].received > ended) {
        EXPECT_EQ(all[i].status, 205);
      }
    }
  }
}

TEST(PollSession, CloseSignalMakesTheLoopDialAgain) {
  PollServerOptions o;
  o.long_poll = 50ms;
  auto data_closes = FaultFirst("", 1, {0, true});
  auto poll_closes = FaultFirst("DUPLEX-RECV", 1, {0, true});
  // Everything but data goes to the second fault, which itself lets SYN and FIN pass, so each loop
  // gets one close signal of its own.
  o.intercept = [=](const PollExchange& e) { return e.ctrl.empty() ? data_closes(e) : poll_closes(e); };
  PollServer server(fixtures::EchoSession, o);
  fixtures::LogCapture log;
  Client client;
  auto s = client.Open(server.BaseUrl());
  ASSERT_TRUE(s) << s.error().Text();
  for (std::string msg : {"one", "two", "three"}) {
    ASSERT_FALSE(net::WriteAll(**s, net::AsBytes(msg)));
    EXPECT_EQ(ReadN(**s, msg.size()), msg);
  }
  ASSERT_TRUE(server.WaitFor(CountOf("DUPLEX-RECV", 4), 5s));
  ASSERT_TRUE(server.WaitFor(CountOf("", 3), 5s));
  // The first data answer closes the handshake's connection, and the second dial carries "two" and
  // "three". The receiving loop likewise loses its connection after the first poll and keeps the
  // next.
  EXPECT_EQ(client.send_dials->load(), 2);
  EXPECT_EQ(client.recv_dials->load(), 2);
  // Dropped at once, not found dead by the next try.
  EXPECT_FALSE(log.Contains("sendRecv error: "));
  EXPECT_TRUE(log.Contains("duplexSendLoop: Transport received Close signal from server"));
  EXPECT_TRUE(log.Contains("duplexRecvLoop: Transport received Close signal from server"));
  auto all = server.Exchanges();
  auto data = OfKind(all, "");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].remote_port, all.front().remote_port);  // the handshake's connection
  EXPECT_NE(data[1].remote_port, data[0].remote_port);
  EXPECT_EQ(data[2].remote_port, data[1].remote_port);
  auto polls = OfKind(all, "DUPLEX-RECV");
  EXPECT_NE(polls[1].remote_port, polls[0].remote_port);
  EXPECT_EQ(polls[2].remote_port, polls[1].remote_port);
  (void)(*s)->Close();
}

// Either loop failing ends the stream for the user, and both loops stop
// although the server still answers.
TEST(PollSession, EitherSideEndingEndsTheStream) {
  // Takes one message and ends the session.
  auto once = [](net::ConnPtr c) {
    uint8_t b[16];
    c->Read(b);
    (void)c->Close();
  };
  // In the first case the poll learns that the session is over; in the second the data request
  // fails five times and the sending loop gives up. Both must stop the other loop too.
  struct {
    const char* name;
    PollServer::Acceptor acceptor;
    fixtures::PollInterceptor intercept;
    const char* want_log;
    size_t want_data;
    size_t want_fins;  // a failed send says no goodbye
  } cases[] = {
      {"session ended by the server", once, nullptr, "duplexRecvLoop: error roundTrip: ", 1, 1},
      {"data never taken", fixtures::EchoSession, FaultFirst("", -1, {500}), "duplexSendLoop error: ", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollServerOptions o;
    o.long_poll = 30ms;
    o.intercept = c.intercept;
    PollServer server(c.acceptor, o);
    fixtures::LogCapture log;
    Client client;
    auto s = client.Open(server.BaseUrl());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE(net::WriteAll(**s, net::AsBytes("bye")));
    (void)(*s)->SetReadDeadline(After(5s));
    uint8_t b[1];
    // The user sees a plain end of stream whichever loop failed; the cause is found only in the
    // log.
    EXPECT_TRUE(IsEof((*s)->Read(b).err));
    EXPECT_TRUE(log.Contains(c.want_log));
    auto all = WhenQuiet(server);
    EXPECT_EQ(OfKind(all, "").size(), c.want_data);
    auto fins = OfKind(all, "FIN");
    ASSERT_EQ(fins.size(), c.want_fins);
    // The send loop learnt the end from the closed stream.
    if (!fins.empty()) {
      // The server has already ended this session, so even the FIN is answered with 205, and that
      // must not lead to another try.
      EXPECT_EQ(fins[0].status, 205);
      EXPECT_TRUE(log.Contains("write: connection reset by peer"));
    }
    (void)(*s)->Close();
  }
}

}  // namespace
}  // namespace qv::meek
