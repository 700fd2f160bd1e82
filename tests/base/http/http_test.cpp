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
    done_.wait_for(5s);
  }
  std::string addr() const { return ln_->LocalAddr().String(); }
  int accepted() const { return ln_->accepted(); }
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
    net::ReadFull(c, body);
    seen.set_value(head + std::string(reinterpret_cast<char*>(body), 4));
    net::WriteAll(c, net::AsBytes("HTTP/1.1 204 No Content\r\n\r\n"));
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
      net::WriteAll(conn, net::AsBytes(c.reply));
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
    net::WriteAll(c, net::AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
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
    net::WriteAll(c, net::AsBytes("SSH-2.0-nothttp\r\n\r\n"));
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
  cc.conn()->SetReadDeadline(After(30ms));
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
  c->SetDeadline(After(5s));
  net::WriteAll(*c, net::AsBytes("NOT A REQUEST\r\n\r\n"));
  auto reply = ReadAll(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 400 Bad Request", 0), 0u) << *reply;

  // A client asking to close gets one "Connection: close" and the end.
  auto closing = *net::DialTcp(srv.addr(), 5s);
  closing->SetDeadline(After(5s));
  net::WriteAll(*closing, net::AsBytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ReadAll(*closing).value_or("?"), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");

  auto cc = Dial(srv.addr());
  ASSERT_FALSE(cc.WriteRequest(GetReq(srv.Url("/"))));
  auto resp = cc.ReadResponse("GET", false);
  ASSERT_TRUE(resp);
  ReadAll(*resp->body);
  // The idle connection is closed by the server after its time-out.
  cc.conn()->SetReadDeadline(After(5s));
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
    net::WriteAll(*h->conn, net::AsBytes("HTTP/1.0 200 OK\r\n\r\n"));
    std::string seen = h->buffered;
    uint8_t buf[64];
    while (seen.size() < 10) {
      auto n = h->conn->Read(buf);
      if (n.err) break;
      seen.append(reinterpret_cast<char*>(buf), n.n);
    }
    got.set_value(seen);
    h->conn->Close();
  });
  auto c = *net::DialTcp(srv.addr(), 5s);
  c->SetDeadline(After(5s));
  // The first bytes of the tunnel share a segment with the head.
  net::WriteAll(*c, net::AsBytes("CONNECT dest.test:443 HTTP/1.1\r\nHost: dest.test:443\r\n\r\nhello"));
  std::this_thread::sleep_for(20ms);
  net::WriteAll(*c, net::AsBytes("world"));
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "helloworld");
  auto reply = ReadAll(*c);
  EXPECT_EQ(reply.value_or("?"), "HTTP/1.0 200 OK\r\n\r\n");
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
      resp->body->Close();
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
