// test-labels: unit tsan
#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/http/client_conn.h"
#include "base/net/tcp.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

// A ProxyServer on 127.0.0.1 with the hooks a test gives.
class TestProxy {
 public:
  TestProxy(RequestHook on_request, ConnectHook on_connect) : proxy_(std::move(on_request), std::move(on_connect)) {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    addr_ = ln->LocalAddr().String();
    serve_ = std::thread([this, ln] { (void)proxy_.Serve(ln); });
  }
  ~TestProxy() {
    proxy_.Close();
    serve_.join();
  }
  // A client connection to the proxy with a deadline that ends any wait.
  ClientConn Dial() const {
    auto c = *net::DialTcp(addr_, 5s);
    (void)c->SetDeadline(After(10s));
    return ClientConn(c);
  }

 private:
  ProxyServer proxy_;
  std::string addr_;
  std::thread serve_;
};

Error Send(ClientConn& cc, std::string_view raw) { return net::WriteAll(*cc.conn(), net::AsBytes(raw)); }

// Everything the peer sends until it closes (bounded by the deadline).
std::string ReadToEnd(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

Response Text(int status, std::string body) { return NewResponse(status, "text/plain", std::move(body)); }

ConnectHook NoConnect() {
  return [](std::string_view, ServerRequest&) { return ConnectAction::Reject(); };
}

// A body that gives its pieces one per read, then ends with end_err.
class PiecesBody : public Body {
 public:
  PiecesBody(std::vector<std::string> pieces, Error end_err, std::shared_future<void> release = {})
      : pieces_(std::move(pieces)), end_err_(std::move(end_err)), release_(std::move(release)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // The last piece waits for the test, which meanwhile checks that the
    // earlier ones already reached the client.
    if (at_ + 1 == pieces_.size() && release_.valid()) release_.wait_for(10s);
    if (at_ == pieces_.size()) return {0, end_err_};
    const std::string& p = pieces_[at_++];
    std::copy(p.begin(), p.end(), buf.begin());
    return {p.size(), {}};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};

 private:
  std::vector<std::string> pieces_;
  size_t at_ = 0;
  Error end_err_;
  std::shared_future<void> release_;
};

TEST(HttpProxy, PlainRequestsReachTheHookWithoutHopByHopHeadersOnOneKeptConnection) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestProxy proxy(
      [&](ServerRequest& r) {
        std::string line = r.method + " " + r.target + " len=" + std::to_string(r.content_length);
        for (const auto& f : r.header) line.append("|").append(f.name_string()).append("=").append(f.value());
        line += "|body=" + ReadAll(*r.body).value_or("?");
        std::lock_guard lk(mu);
        seen.push_back(line);
        Response resp = Text(201, "made");
        resp.header.set("Connection", "close, X-Hop");
        resp.header.set("X-Hop", "1");
        resp.header.set("Keep-Alive", "timeout=5");
        resp.header.set("X-End", "2");
        return resp;
      },
      NoConnect());
  auto cc = proxy.Dial();
  ASSERT_FALSE(Send(cc,
                    "POST http://origin.test/a?b=1 HTTP/1.1\r\nHost: origin.test\r\n"
                    "Proxy-Authorization: Basic c2VjcmV0\r\nProxy-Connection: keep-alive\r\n"
                    "Connection: X-Private, keep-alive\r\nX-Private: p\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
                    "Upgrade: h2c\r\nX-Kept: k\r\nContent-Length: 3\r\n\r\nabc"));
  for (int i = 0; i < 2; ++i) {
    auto resp = cc.ReadResponse("POST", false);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(Get(resp->header, "X-Hop"), "");
    EXPECT_EQ(Get(resp->header, "Keep-Alive"), "");
    EXPECT_EQ(Get(resp->header, "X-End"), "2");
    EXPECT_FALSE(resp->close) << "the hook's Connection: close is for its own hop";
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "made");
    if (i == 0) {
      ASSERT_FALSE(Send(cc,
                        "POST http://origin.test/c HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n"
                        "\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n"));
    }
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            "POST http://origin.test/a?b=1 len=3|Host=origin.test|X-Kept=k|Content-Length=3|body=abc");
  EXPECT_EQ(seen[1], "POST http://origin.test/c len=-1|Host=origin.test|body=xyz");
}

TEST(HttpProxy, BodiesStreamAndACutBodyCutsTheClient) {
  struct Case {
    const char* label;
    const char* method;
    int status;
    int length;  // 0: none
    Error end;
    // The client reads the first pieces before the last is released.
    bool streams;
    const char* want;  // the bytes after the head, to the connection's end
  } cases[] = {
      {"ChunkedToTheEnd", "GET", 200, 0, Eof(), true, "2\r\nab\r\n2\r\ncd\r\n2\r\nef\r\n0\r\n\r\n"},
      {"LengthToTheEnd", "GET", 200, 6, Eof(), true, "abcdef"},
      {"ChunkedCut", "GET", 200, 0, ErrTimeout(), true, "2\r\nab\r\n2\r\ncd\r\n2\r\nef\r\n"},
      {"LengthCut", "GET", 200, 7, ErrTimeout(), true, "abcdef"},
      {"Head", "HEAD", 200, 6, Eof(), false, ""},
      {"HeadWithoutLength", "HEAD", 200, 0, Eof(), false, ""},
      {"NoContent", "GET", 204, 0, Eof(), false, ""},
      {"NotModified", "GET", 304, 6, Eof(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<std::shared_ptr<PiecesBody>> bodies;
    TestProxy proxy(
        [&](ServerRequest&) {
          Response resp;
          resp.status = c.status;
          if (c.length) resp.header.set("Content-Length", std::to_string(c.length));
          auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"ab", "cd", "ef"}, c.end,
                                                   c.streams ? released : std::shared_future<void>());
          resp.body = body;
          std::lock_guard lk(mu);
          bodies.push_back(body);
          return resp;
        },
        NoConnect());
    auto cc = proxy.Dial();
    ASSERT_FALSE(Send(cc, std::string(c.method) + " http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    std::string got;
    uint8_t buf[4096];
    if (c.streams) {
      while (got.find(c.length ? "\r\n\r\nabcd" : "2\r\ncd\r\n") == std::string::npos) {
        auto r = cc.conn()->Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.n);
        ASSERT_FALSE(r.err) << got;
      }
    }
    release.set_value();
    if (!c.end.Timeout()) {
      // A whole answer leaves the connection open for the next request,
      // whose answer comes right after it.
      while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with(c.want)) {
        auto r = cc.conn()->Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.n);
        ASSERT_FALSE(r.err) << got;
      }
      ASSERT_FALSE(Send(cc, "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n"));
      std::string next = ReadToEnd(*cc.conn());
      EXPECT_TRUE(next.starts_with("HTTP/1.1 ")) << next;
    } else {
      got += ReadToEnd(*cc.conn());
    }
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    EXPECT_EQ(got.substr(head_end + 4), c.want);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
    EXPECT_EQ(got.find("Content-Length: 0"), std::string::npos) << got;
    std::lock_guard lk(mu);
    ASSERT_FALSE(bodies.empty());
    EXPECT_TRUE(bodies[0]->closed);
  }
}

TEST(HttpProxy, ConnectIsRefusedByClosingOrTakenOverWithTheEarlyBytes) {
  std::promise<std::string> hook_host;
  TestProxy proxy([](ServerRequest&) { return Text(500, "unused"); },
                  [&](std::string_view host, ServerRequest& r) {
                    if (host == "refused.test:443") return ConnectAction::Reject();
                    hook_host.set_value(std::string(host) + " " + r.method);
                    return ConnectAction{[](ServerRequest&, net::ConnPtr client) {
                      // Echoes what comes, early bytes first, until the client ends.
                      Spawn("echo", [client] {
                        uint8_t buf[256];
                        for (;;) {
                          auto r = client->Read(buf);
                          if (r.n > 0 && net::WriteAll(*client, {buf, r.n})) break;
                          if (r.err) break;
                        }
                        (void)client->Close();
                      });
                    }};
                  });
  auto refused = proxy.Dial();
  ASSERT_FALSE(Send(refused, "CONNECT refused.test:443 HTTP/1.1\r\nHost: refused.test:443\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(*refused.conn()), "");

  auto taken = proxy.Dial();
  ASSERT_FALSE(Send(taken, "CONNECT taken.test:443 HTTP/1.1\r\nHost: taken.test:443\r\n\r\nearly"));
  std::string want = "HTTP/1.0 200 OK\r\n\r\nearly";
  std::string got;
  uint8_t buf[256];
  while (got.size() < want.size()) {
    auto r = taken.conn()->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(Send(taken, "later"));
  auto r = taken.conn()->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "later");
  EXPECT_EQ(hook_host.get_future().get(), "taken.test:443 CONNECT");
}

TEST(HttpProxy, RequestsThatAreNoProxyRequestsGet400) {
  std::atomic<bool> called{false};
  TestProxy proxy(
      [&](ServerRequest&) {
        called = true;
        return Text(200, "no");
      },
      NoConnect());
  auto cc = proxy.Dial();
  ASSERT_FALSE(Send(cc, "GET /local HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto resp = cc.ReadResponse("GET", false);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 400);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::http
