// test-labels: unit tsan
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/http/client_conn.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/net/tcp.h"
#include "fixtures/listeners.h"
#include "fixtures/raw_server.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using fixtures::RawServer;
using fixtures::ReadHead;

// A Server on 127.0.0.1 that counts the connections it accepted.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {})
      : server_(std::move(h), opts), ln_(std::make_shared<fixtures::CountingListener>(*net::ListenTcp("127.0.0.1:0"))) {
    done_ = std::async(std::launch::async, [this] { return server_.Serve(ln_); });
  }
  ~TestServer() {
    server_.Close();
    if (done_.valid()) done_.wait_for(5s);
  }
  std::string addr() const { return ln_->LocalAddr().String(); }
  int accepted() const { return ln_->accepted(); }
  Server& server() { return server_; }
  // What Serve returned, once it has.
  std::optional<Error> Served(Duration wait = 5s) {
    if (done_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }
  std::string Url(std::string_view path) const { return "http://" + addr() + std::string(path); }

 private:
  Server server_;
  std::shared_ptr<fixtures::CountingListener> ln_;
  std::future<Error> done_;
};

ClientConn Dial(const std::string& addr) { return ClientConn(*net::DialTcp(addr, 5s)); }

Request GetReq(const std::string& url) { return *NewRequest("GET", url); }

TEST(HttpNames, CanonicalHeaderKey) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"locale", "Locale"},     {"cookie_user_c", "Cookie_user_c"},
      {"COOKIE_DEVICE_C", "Cookie_device_c"}, {"x-session-id", "X-Session-Id"}, {"a b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HttpNames, CanonicalAddr) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://example.test/x", "example.test:80"},  {"https://example.test", "example.test:443"},
      {"https://example.test:8443/", "example.test:8443"}, {"https://[::1]/", "[::1]:443"},
      {"http://[::1]:8080/", "[::1]:8080"},          {"HTTP://example.test/", "example.test:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalAddr(GetReq(c.url).url), c.want) << c.url;
  EXPECT_FALSE(HasPort("[::1]"));
  EXPECT_TRUE(HasPort("[::1]:443"));
  EXPECT_FALSE(HasPort("example.test"));
}

TEST(HttpClient, WritesRequestAsGivenAndRefusesInjectedLines) {
  std::promise<std::string> seen;
  RawServer raw([&](net::Conn& c) {
    std::string head = ReadHead(c);
    uint8_t body[4];
    (void)net::ReadFull(c, body);
    seen.set_value(head + std::string(reinterpret_cast<char*>(body), 4));
    (void)net::WriteAll(c, net::AsBytes("HTTP/1.1 204 No Content\r\n\r\n"));
  });
  auto cc = Dial(raw.Addr());
  auto req = *NewRequest("POST", "http://service.test:81/a/b?x=1&y=%20", "body");
  req.host = "front.test";
  req.header.set("locale", "en_US");
  req.header.set("Cookie_user_c", "c1");
  ASSERT_FALSE(cc.WriteRequest(req));
  auto resp = cc.ReadResponse("POST", false);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(seen.get_future().get(),
            "POST /a/b?x=1&y=%20 HTTP/1.1\r\nHost: front.test\r\nlocale: en_US\r\nCookie_user_c: c1\r\n"
            "Content-Length: 4\r\n\r\nbody");

  auto bad = GetReq("http://x.test/");
  bad.header.set("X-Bad", "a\r\nInjected: 1");
  EXPECT_TRUE(cc.WriteRequest(bad));
}

TEST(HttpClient, BodyFramings) {
  struct Case {
    const char* label;
    const char* reply;
    const char* body;
    bool reusable;
  } cases[] = {
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello",
       true},
      {"ToEndOfStream", "HTTP/1.0 200 OK\r\n\r\nhello", "hello", false},
      {"ServerAsksClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", "hi", false},
      {"InterimSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer raw([&](net::Conn& conn) {
      ReadHead(conn);
      (void)net::WriteAll(conn, net::AsBytes(c.reply));
    });
    auto cc = Dial(raw.Addr());
    ASSERT_FALSE(cc.WriteRequest(GetReq("http://x.test/")));
    std::optional<bool> reusable;
    auto resp = cc.ReadResponse("GET", false, [&](bool r) { reusable = r; });
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    auto body = ReadAll(*resp->body);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(reusable, c.reusable);
  }
}

TEST(HttpClient, CutBodyAndCutHead) {
  RawServer cut_body([](net::Conn& c) {
    ReadHead(c);
    (void)net::WriteAll(c, net::AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  });
  auto cc = Dial(cut_body.Addr());
  ASSERT_FALSE(cc.WriteRequest(GetReq("http://x.test/")));
  auto resp = cc.ReadResponse("GET", false);
  ASSERT_TRUE(resp);
  auto body = ReadAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsUnexpectedEof(body.error())) << body.error().Text();

  RawServer garbage([](net::Conn& c) {
    ReadHead(c);
    (void)net::WriteAll(c, net::AsBytes("SSH-2.0-nothttp\r\n\r\n"));
  });
  auto gc = Dial(garbage.Addr());
  ASSERT_FALSE(gc.WriteRequest(GetReq("http://x.test/")));
  auto bad = gc.ReadResponse("GET", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("malformed"), std::string::npos) << bad.error().Text();
}

TEST(HttpClient, ReadDeadlineWhileAwaitingHead) {
  RawServer silent([](net::Conn& c) {
    ReadHead(c);
    uint8_t b[1];
    c.Read(b);  // until the client gives up
  });
  auto cc = Dial(silent.Addr());
  ASSERT_FALSE(cc.WriteRequest(GetReq("http://x.test/")));
  (void)cc.conn()->SetReadDeadline(After(30ms));
  auto resp = cc.ReadResponse("GET", false);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Timeout()) << resp.error().Text();
}

TEST(HttpServer, KeepAliveHeadersBodiesAndHead) {
  TestServer srv([](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path() == "/echo") {
      auto body = ReadAll(*r.body);
      w.Header().set("Content-Type", "text/plain");
      w.Write("got:" + body.value_or("?") + ":" + Get(r.header, "x-name"));
      return;
    }
    if (r.url.path() == "/big") {
      std::string chunk(10000, 'z');
      for (int i = 0; i < 20; ++i) w.Write(chunk);
      return;
    }
    if (r.url.path() == "/unread") {
      w.Write("ignored your body");
      return;
    }
    w.WriteHeader(404);
    w.Write("none");
  });
  auto cc = Dial(srv.addr());
  auto exchange = [&](Request req) {
    EXPECT_FALSE(cc.WriteRequest(req));
    auto resp = cc.ReadResponse(req.method, false);
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return std::pair<int, std::string>{0, ""};
    return std::pair<int, std::string>{resp->status, ReadAll(*resp->body).value_or("?")};
  };
  auto echo = *NewRequest("POST", srv.Url("/echo?q=1"), "payload");
  echo.header.set("x-name", "v");
  EXPECT_EQ(exchange(echo), std::make_pair(200, std::string("got:payload:v")));
  auto big = exchange(GetReq(srv.Url("/big")));
  EXPECT_EQ(big.second.size(), 200000u);
  EXPECT_EQ(exchange(*NewRequest("POST", srv.Url("/unread"), std::string(100000, 'u'))),
            std::make_pair(200, std::string("ignored your body")));
  EXPECT_EQ(exchange(GetReq(srv.Url("/missing"))), std::make_pair(404, std::string("none")));
  EXPECT_EQ(exchange(*NewRequest("HEAD", srv.Url("/echo"))), std::make_pair(200, std::string()));
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(HttpServer, BadRequestAndIdleTimeout) {
  ServerOptions opts;
  opts.idle_timeout = 50ms;
  TestServer srv([](ResponseWriter& w, ServerRequest&) { w.Write("ok"); }, opts);
  auto c = *net::DialTcp(srv.addr(), 5s);
  (void)c->SetDeadline(After(5s));
  (void)net::WriteAll(*c, net::AsBytes("NOT A REQUEST\r\n\r\n"));
  auto reply = ReadAll(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 400 Bad Request", 0), 0u) << *reply;

  // A client asking to close gets one "Connection: close" and the end.
  auto closing = *net::DialTcp(srv.addr(), 5s);
  (void)closing->SetDeadline(After(5s));
  (void)net::WriteAll(*closing, net::AsBytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ReadAll(*closing).value_or("?"), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");

  auto cc = Dial(srv.addr());
  ASSERT_FALSE(cc.WriteRequest(GetReq(srv.Url("/"))));
  auto resp = cc.ReadResponse("GET", false);
  ASSERT_TRUE(resp);
  ReadAll(*resp->body);
  // The idle connection is closed by the server after its time-out.
  (void)cc.conn()->SetReadDeadline(After(5s));
  uint8_t b[1];
  EXPECT_TRUE(IsEof(cc.conn()->Read(b).err));
}

TEST(HttpServer, HijackGivesBytesBeyondTheHead) {
  std::promise<std::string> got;
  TestServer srv([&](ResponseWriter& w, ServerRequest& r) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.host, "dest.test:443");
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    (void)net::WriteAll(*h->conn, net::AsBytes("HTTP/1.0 200 OK\r\n\r\n"));
    std::string seen = h->buffered;
    uint8_t buf[64];
    while (seen.size() < 10) {
      auto n = h->conn->Read(buf);
      if (n.err) break;
      seen.append(reinterpret_cast<char*>(buf), n.n);
    }
    got.set_value(seen);
    (void)h->conn->Close();
  });
  auto c = *net::DialTcp(srv.addr(), 5s);
  (void)c->SetDeadline(After(5s));
  // The first bytes of the tunnel share a segment with the head.
  (void)net::WriteAll(*c, net::AsBytes("CONNECT dest.test:443 HTTP/1.1\r\nHost: dest.test:443\r\n\r\nhello"));
  std::this_thread::sleep_for(20ms);
  (void)net::WriteAll(*c, net::AsBytes("world"));
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "helloworld");
  auto reply = ReadAll(*c);
  EXPECT_EQ(reply.value_or("?"), "HTTP/1.0 200 OK\r\n\r\n");
}

// Reads from c until it ends or 5 s pass; what came and how it ended.
std::pair<std::string, Error> ReadToEnd(net::Conn& c) {
  (void)c.SetReadDeadline(After(5s));
  std::string got;
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return {got, r.err};
  }
  return {got, Error::New("too many reads")};
}

// An object a handler uses, destroyed by the test once the server is gone:
// a server that let a handler outlive it would write to freed memory.
struct Owner {
  std::atomic<bool> finished{false};
};

TEST(HttpServerStop, ShutdownDrainsUnderWayRequestsAndClosesIdleOnes) {
  auto* owner = new Owner;
  Latch entered, release;
  TestServer srv([&, owner](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path() == "/slow") {
      entered.Close();
      release.Wait(After(5s));
      w.Write("done");
      owner->finished = true;
      return;
    }
    if (r.url.path() == "/body") {
      entered.Close();
      auto body = ReadAll(*r.body);
      EXPECT_FALSE(body);  // cut by the shutdown's end
      owner->finished = true;
      return;
    }
    w.Write("ok");
  });
  auto idle = Dial(srv.addr());
  ASSERT_FALSE(idle.WriteRequest(GetReq(srv.Url("/"))));
  auto first = idle.ReadResponse("GET", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadAll(*first->body).value_or("?"), "ok");

  auto busy = *net::DialTcp(srv.addr(), 5s);
  ASSERT_FALSE(net::WriteAll(*busy, net::AsBytes("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(entered.Wait(After(5s)));
  auto shutdown = std::async(std::launch::async, [&] { return srv.server().Shutdown(After(5s)); });

  // The kept-alive connection waiting for a request is closed at once; the
  // listener too, so Serve ends.
  auto [idle_got, idle_end] = ReadToEnd(*idle.conn());
  EXPECT_TRUE(IsEof(idle_end)) << idle_end.Text();
  auto served = srv.Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Text(), "http: Server closed");
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(owner->finished.load());

  release.Close();
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  EXPECT_TRUE(owner->finished.load());
  // The request under way got its whole answer, and the connection's end.
  auto [busy_got, busy_end] = ReadToEnd(*busy);
  EXPECT_EQ(busy_got, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndone");
  EXPECT_TRUE(IsEof(busy_end)) << busy_end.Text();
  // A shut-down server serves no more.
  EXPECT_EQ(srv.server().Serve(*net::ListenTcp("127.0.0.1:0")).Text(), "http: Server closed");
  delete owner;

  // Past the deadline, what remains is closed: the handler's read fails.
  owner = new Owner;
  Latch body_entered;
  {
    Server server([&, owner](ResponseWriter&, ServerRequest& r) {
      body_entered.Close();
      EXPECT_FALSE(ReadAll(*r.body));
      owner->finished = true;
    });
    auto ln = *net::ListenTcp("127.0.0.1:0");
    auto serving = std::async(std::launch::async, [&] { return server.Serve(ln); });
    auto c = *net::DialTcp(ln->LocalAddr().String(), 5s);
    ASSERT_FALSE(net::WriteAll(*c, net::AsBytes("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")));
    ASSERT_TRUE(body_entered.Wait(After(5s)));
    Error e = server.Shutdown(After(50ms));
    EXPECT_TRUE(e.Timeout()) << e.Text();
    EXPECT_TRUE(IsEof(ReadToEnd(*c).second));
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(owner->finished.load());
  delete owner;
}

TEST(HttpServerStop, CloseWakesHandlersAndTheDestructorWaitsForThem) {
  auto* owner = new Owner;
  Latch body_entered, hijack_entered, slow_entered;
  std::atomic<int> woken{0};
  auto server = std::make_unique<Server>([&, owner](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path() == "/body") {
      body_entered.Close();
      if (!ReadAll(*r.body)) woken.fetch_add(1);
      return;
    }
    if (r.method == "CONNECT") {
      auto h = w.Hijack();
      ASSERT_TRUE(h);
      hijack_entered.Close();
      uint8_t b[1];
      if (h->conn->Read(b).err) woken.fetch_add(1);
      return;
    }
    // Deaf to the close: the destructor has to wait for it.
    slow_entered.Close();
    std::this_thread::sleep_for(100ms);
    owner->finished = true;
  });
  auto ln = *net::ListenTcp("127.0.0.1:0");
  auto serving = std::async(std::launch::async, [&] { return server->Serve(ln); });
  auto dial = [&](std::string_view head) {
    auto c = *net::DialTcp(ln->LocalAddr().String(), 5s);
    EXPECT_FALSE(net::WriteAll(*c, net::AsBytes(head)));
    return c;
  };
  auto body = dial("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  auto tunnel = dial("CONNECT dest.test:443 HTTP/1.1\r\nHost: dest.test:443\r\n\r\n");
  ASSERT_TRUE(body_entered.Wait(After(5s)));
  ASSERT_TRUE(hijack_entered.Wait(After(5s)));

  auto start = Clock::now();
  server->Close();
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(serving.get().Text(), "http: Server closed");
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto* c : {body.get(), tunnel.get()}) EXPECT_TRUE(IsEof(ReadToEnd(*c).second));

  // A fresh server, destroyed while a handler that ignores the close runs.
  auto ln2 = *net::ListenTcp("127.0.0.1:0");
  server = std::make_unique<Server>([owner, &slow_entered](ResponseWriter&, ServerRequest&) {
    slow_entered.Close();
    std::this_thread::sleep_for(100ms);
    owner->finished = true;
  });
  std::thread serve2([&] { (void)server->Serve(ln2); });
  auto slow = *net::DialTcp(ln2->LocalAddr().String(), 5s);
  ASSERT_FALSE(net::WriteAll(*slow, net::AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(slow_entered.Wait(After(5s)));
  server.reset();
  EXPECT_TRUE(owner->finished.load());
  serve2.join();
  EXPECT_EQ(woken.load(), 2);
  delete owner;
}

TEST(HttpServerLimits, HeaderTimeIdleTimeAndHeadSize) {
  ServerOptions opts;
  opts.read_header_timeout = 150ms;
  opts.idle_timeout = 600ms;
  TestServer srv([](ResponseWriter& w, ServerRequest&) { w.Write("ok"); }, opts);

  // A head sent one byte at a time is cut once its time is up, though every
  // byte comes well within the idle time.
  auto slow = *net::DialTcp(srv.addr(), 5s);
  auto start = Clock::now();
  Error write_err;
  for (int i = 0; i < 200 && !write_err; ++i) {
    write_err = net::WriteAll(*slow, net::AsBytes(i == 0 ? "GET / HTTP/1.1\r\n" : "X"));
    std::this_thread::sleep_for(10ms);
    (void)slow->SetReadDeadline(After(1ms));
    uint8_t b[1];
    auto r = slow->Read(b);
    if (r.err && !r.err.Timeout()) break;
  }
  auto cut_after = Clock::now() - start;
  EXPECT_GE(cut_after, 140ms);
  EXPECT_LT(cut_after, 1500ms);

  // Between requests a connection may wait its idle time, longer than the
  // head's time, and is cut after it.
  auto cc = Dial(srv.addr());
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(cc.WriteRequest(GetReq(srv.Url("/"))));
    auto resp = cc.ReadResponse("GET", false);
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "ok");
    std::this_thread::sleep_for(300ms);
  }
  start = Clock::now();
  EXPECT_TRUE(IsEof(ReadToEnd(*cc.conn()).second));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(srv.accepted(), 2);

  // The head's size is capped at 64 KiB by default: past it, 431 and the end.
  TestServer plain([](ResponseWriter& w, ServerRequest&) { w.Write("ok"); });
  struct Case {
    size_t field_size;
    std::string want_prefix;
  } cases[] = {
      {60 * 1024, "HTTP/1.1 200 OK\r\n"},
      {70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {4 * 1024 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = *net::DialTcp(plain.addr(), 5s);
    (void)conn->SetWriteDeadline(After(5s));
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(c.field_size, 'b') + "\r\n\r\n";
    // The server may stop reading before the whole head went out.
    (void)net::WriteAll(*conn, net::AsBytes(head));
    auto [got, end] = ReadToEnd(*conn);
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.field_size << ": " << got.substr(0, 80) << " " << end.Text();
  }
}

TEST(HttpServerLimits, ConnectionCapMakesAcceptWait) {
  ServerOptions opts;
  opts.max_conns = 2;
  TestServer srv([](ResponseWriter& w, ServerRequest&) { w.Write("ok"); }, opts);
  auto exchange = [&](ClientConn& cc) -> std::string {
    if (cc.WriteRequest(GetReq(srv.Url("/")))) return "write failed";
    auto resp = cc.ReadResponse("GET", false);
    if (!resp) return resp.error().Text();
    return ReadAll(*resp->body).value_or("?");
  };
  // Two kept-alive connections hold both slots.
  auto a = Dial(srv.addr());
  auto b = Dial(srv.addr());
  EXPECT_EQ(exchange(a), "ok");
  EXPECT_EQ(exchange(b), "ok");
  // The kernel takes a third, but the server does not accept it yet.
  auto c = *net::DialTcp(srv.addr(), 5s);
  ASSERT_FALSE(net::WriteAll(*c, net::AsBytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  (void)c->SetReadDeadline(After(200ms));
  uint8_t byte[1];
  EXPECT_TRUE(c->Read(byte).err.Timeout());
  EXPECT_EQ(srv.accepted(), 2);
  // Once one ends, the waiting one is served.
  (void)a.conn()->Close();
  auto [got, end] = ReadToEnd(*c);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(srv.accepted(), 3);
}

TEST(HttpTransport, ReusesConnectionsAndDropsClosedOnes) {
  TestServer srv([](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path() == "/close") w.Header().set("Connection", "close");
    w.Write(std::string(r.url.path()));
  });
  Transport t;
  auto fetch = [&](const char* path, bool read_body) {
    auto req = GetReq(srv.Url(path));
    auto resp = t.RoundTrip(req);
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return std::string();
    if (!read_body) {
      (void)resp->body->Close();
      return std::string();
    }
    return ReadAll(*resp->body).value_or("?");
  };
  EXPECT_EQ(fetch("/a", true), "/a");
  EXPECT_EQ(fetch("/b", true), "/b");
  EXPECT_EQ(srv.accepted(), 1);
  // A body closed early takes its connection with it.
  fetch("/c", false);
  EXPECT_EQ(fetch("/d", true), "/d");
  EXPECT_EQ(srv.accepted(), 2);
  // The server closes after this one; the next request dials again.
  EXPECT_EQ(fetch("/close", true), "/close");
  EXPECT_EQ(fetch("/e", true), "/e");
  EXPECT_EQ(srv.accepted(), 3);
}

TEST(HttpTransport, DeadlineCoversTheExchangeAndSchemesAreChecked) {
  RawServer slow([](net::Conn& c) {
    ReadHead(c);
    uint8_t b[1];
    c.Read(b);
  });
  Transport t;
  auto req = GetReq("http://" + slow.Addr() + "/");
  req.deadline = After(50ms);
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Timeout()) << resp.error().Text();

  auto ftp = GetReq("ftp://" + slow.Addr() + "/");
  auto r = t.RoundTrip(ftp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace qv::http
