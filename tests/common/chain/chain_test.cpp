// test-labels: unit tsan
#include "common/chain/chain.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/http/client_conn.h"
#include "base/net/tcp.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/proxy_stack.h"

namespace qv::chain {
namespace {

using namespace std::chrono_literals;
using fixtures::ChainProxy;

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += Sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

// What a scripted SOCKS5 server does after the greeting.
enum class Socks { kAnswer, kCloseWithoutReply, kRefuseMethod };

// A SOCKS5 server that records each request's raw bytes and answers with a
// given reply code; after success it reads one HTTP request head, records
// it, and answers "ok"; a relayed "ping" (CONNECT tests) is echoed instead.
class ScriptedSocks : public fixtures::LoopbackServer {
 public:
  explicit ScriptedSocks(Socks mode = Socks::kAnswer, uint8_t rep = 0) : mode_(mode), rep_(rep) { Run(); }
  ~ScriptedSocks() override { Stop(); }

  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> Heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 protected:
  void Serve(net::Conn& conn) override {
    uint8_t greeting[3];
    if (net::ReadFull(conn, greeting)) return;
    if (mode_ == Socks::kRefuseMethod) {
      net::WriteAll(conn, net::AsBytes("\x05\xff"));
      return;
    }
    net::WriteAll(conn, net::AsBytes(std::string_view("\x05\x00", 2)));
    std::string req(5, '\0');
    if (net::ReadFull(conn, {reinterpret_cast<uint8_t*>(req.data()), req.size()})) return;
    size_t rest = req[3] == 1 ? 3 + 2 : req[3] == 4 ? 15 + 2 : static_cast<uint8_t>(req[4]) + 2;
    req.resize(5 + rest);
    if (net::ReadFull(conn, {reinterpret_cast<uint8_t*>(req.data()) + 5, rest})) return;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    if (mode_ == Socks::kCloseWithoutReply) return;
    std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10);
    reply[1] = static_cast<char>(rep_);
    if (net::WriteAll(conn, net::AsBytes(reply)) || rep_ != 0) return;
    std::string head;
    uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = conn.Read(buf);
      head.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return;
      if (head == "ping") {
        net::WriteAll(conn, net::AsBytes(head));
        return;
      }
    }
    {
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    net::WriteAll(conn, net::AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  }

 private:
  Socks mode_;
  uint8_t rep_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_, heads_;
};

// A loopback server that runs fn on each connection.
class FnServer : public fixtures::LoopbackServer {
 public:
  explicit FnServer(std::function<void(net::Conn&)> fn) : fn_(std::move(fn)) { Run(); }
  ~FnServer() override { Stop(); }

 protected:
  void Serve(net::Conn& conn) override { fn_(conn); }

 private:
  std::function<void(net::Conn&)> fn_;
};

http::ClientConn Dial(const std::string& addr) {
  auto c = *net::DialTcp(addr, 5s);
  c->SetDeadline(After(10s));
  return http::ClientConn(c);
}

Error Send(http::ClientConn& cc, std::string_view raw) { return net::WriteAll(*cc.conn(), net::AsBytes(raw)); }

std::string ReadToEnd(net::Conn& c) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

struct Answer {
  int status = 0;
  std::string content_type, body;
};

// Sends raw to the proxy and reads one response to its end.
Answer Ask(const std::string& proxy, std::string_view raw, std::string_view method = "GET") {
  auto cc = Dial(proxy);
  if (auto e = Send(cc, raw)) return {-1, "", e.Text()};
  auto resp = cc.ReadResponse(method, false);
  if (!resp) return {-1, "", resp.error().Text()};
  auto body = http::ReadAll(*resp->body);
  return {resp->status, http::Get(resp->header, "Content-Type"), body ? *body : "<" + body.error().Text() + ">"};
}

// A CONNECT with "ping" behind its head: the connection, and the bytes the
// proxy sent before it closed or up to the 200 line and the echoed "ping".
std::pair<net::ConnPtr, std::string> OpenTunnel(const std::string& proxy, std::string_view target) {
  net::ConnPtr c = *net::DialTcp(proxy, 5s);
  c->SetDeadline(After(10s));
  const std::string t(target);
  net::WriteAll(*c, net::AsBytes("CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\nping"));
  std::string got;
  uint8_t buf[256];
  while (got.size() < std::string_view("HTTP/1.0 200 OK\r\n\r\nping").size()) {
    auto r = c->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return {c, got};
}

std::string AskConnect(const std::string& proxy, std::string_view target) { return OpenTunnel(proxy, target).second; }

const std::string k502Text = "Failed to forward to SOCKS proxy";

TEST(Chain, SocksRequestForEachKindOfHost) {
  struct Case {
    const char* label;
    std::string raw;
    std::string socks;  // hex of the SOCKS5 request
    std::string head;   // start of the head the origin got
  } cases[] = {
      {"NameWithPort80Implied", "GET http://origin.test/x?y=1#f HTTP/1.1\r\nHost: origin.test\r\n\r\n",
       "05010003" + Hex("\x0borigin.test") + "0050", "GET /x?y=1 HTTP/1.1\r\nHost: origin.test\r\n"},
      {"HttpsSchemeImplies443", "GET https://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n",
       "05010003" + Hex("\x0borigin.test") + "01bb", "GET / HTTP/1.1\r\nHost: origin.test\r\n"},
      {"Ipv4SentMapped", "GET http://10.1.2.3:8080/ HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n\r\n",
       "0501000400000000000000000000ffff0a0102031f90", "GET / HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n"},
      {"BracketedIpv6WithoutPort", "GET http://[2001:db8::1]/ HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n",
       "0501000420010db80000000000000000000000010050", "GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n"},
      {"UrlAuthorityOverHostHeader", "GET http://a.test:81 HTTP/1.1\r\nHost: b.test\r\nX-Kept: 1\r\n\r\n",
       "05010003" + Hex("\x06" "a.test") + "0051", "GET / HTTP/1.1\r\nHost: a.test:81\r\nX-Kept: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedSocks socks;
    ChainProxy proxy(300s, socks.address());
    auto answer = Ask(proxy.http_address(), c.raw);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
    ASSERT_EQ(socks.Requests().size(), 1u);
    EXPECT_EQ(Hex(socks.Requests()[0]), c.socks);
    ASSERT_EQ(socks.Heads().size(), 1u);
    EXPECT_TRUE(socks.Heads()[0].starts_with(c.head)) << socks.Heads()[0];
  }

  ScriptedSocks socks;
  ChainProxy proxy(300s, socks.address());
  EXPECT_EQ(AskConnect(proxy.http_address(), "10.9.8.7:443"), "HTTP/1.0 200 OK\r\n\r\nping");
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(Hex(socks.Requests()[0]), "0501000400000000000000000000ffff0a09080701bb");
}

// Without a port in the request, the scheme's port as the service table has
// it; a scheme with none is refused before anything is dialled.
TEST(Chain, DefaultPortOfTheScheme) {
  struct Case {
    const char* scheme;
    int port;  // 0: none, a 502 answer
  } cases[] = {
      {"http", 80}, {"HTTP", 80}, {"https", 443}, {"ftp", 21}, {"ssh", 22}, {"telnet", 23}, {"no-such-scheme", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    ScriptedSocks socks;
    ChainProxy proxy(300s, socks.address());
    auto answer =
        Ask(proxy.http_address(), std::string("GET ") + c.scheme + "://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    if (c.port == 0) {
      EXPECT_EQ(answer.status, 502);
      EXPECT_TRUE(socks.Requests().empty());
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(socks.Requests().size(), 1u);
    const std::string req = socks.Requests()[0];
    ASSERT_GE(req.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(req[req.size() - 2]) << 8 | static_cast<uint8_t>(req.back()), c.port);
  }
}

TEST(Chain, FailuresGive502OrACloseWithoutAnswer) {
  struct Case {
    const char* label;
    Socks mode;
    uint8_t rep;
    std::string host;  // host:port of the request
    bool reaches_socks;
  } cases[] = {
      {"NoReply", Socks::kCloseWithoutReply, 0, "origin.test:80", true},
      {"ReplyCode5", Socks::kAnswer, 5, "origin.test:80", true},
      {"MethodRefused", Socks::kRefuseMethod, 0, "origin.test:80", false},
      {"PortZero", Socks::kAnswer, 0, "origin.test:0", false},
      {"PortTooLarge", Socks::kAnswer, 0, "origin.test:65616", false},
      {"EmptyPort", Socks::kAnswer, 0, "origin.test:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedSocks socks(c.mode, c.rep);
    ChainProxy proxy(300s, socks.address());
    auto answer = Ask(proxy.http_address(), "GET http://" + c.host + "/ HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.body, k502Text);
    EXPECT_EQ(AskConnect(proxy.http_address(), c.host), "");
    EXPECT_EQ(socks.Requests().size(), c.reaches_socks ? 2u : 0u);
  }

  // No SOCKS5 server at all.
  std::string gone;
  {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    gone = ln->LocalAddr().String();
  }
  ChainProxy proxy(300s, gone);
  EXPECT_EQ(Ask(proxy.http_address(), "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n").body,
            k502Text);
  EXPECT_EQ(AskConnect(proxy.http_address(), "origin.test:443"), "");
}

TEST(Chain, ErrorTexts) {
  auto request = [](std::string_view url) {
    http::ServerRequest req;
    req.method = "GET";
    req.target = std::string(url);
    req.url = *boost::urls::parse_uri_reference(url);
    req.body = http::StringBody("");
    return req;
  };
  std::string gone;
  {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    gone = ln->LocalAddr().String();
  }
  ScriptedSocks rep10(Socks::kAnswer, 0x0a), silent(Socks::kCloseWithoutReply);
  struct Case {
    std::string socks;
    std::string want_prefix;
  } cases[] = {
      {rep10.address(), "fail to connect socks server: Socks request failed: A"},
      {silent.address(), "fail to connect socks server: EOF"},
      {gone, "fail to connect socks server: fail to connect socks server: dial tcp "},
  };
  for (const auto& c : cases) {
    HTTPSocksChain chain{socks::SocksDialer{5s}, c.socks};
    auto req = request("http://origin.test/");
    auto resp = chain.HTTP(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Text().starts_with(c.want_prefix)) << resp.error().Text();
    auto connect = chain.HTTPSConnect(req);
    EXPECT_EQ(connect.Resp.status, 502);
    EXPECT_EQ(connect.Conn, nullptr);
  }
}

// An origin with the paths the forwarding tests use.
void Origin(http::ResponseWriter& w, http::ServerRequest& r) {
  const std::string path(r.url.path());
  if (path == "/echo") {
    auto body = http::ReadAll(*r.body);
    w.Write("len=" + std::to_string(r.content_length) + " te=" + http::Get(r.header, "Transfer-Encoding") +
            " auth=" + http::Get(r.header, "Proxy-Authorization") + " body=" + body.value_or("?"));
  } else if (path == "/trickle") {
    // Fifteen pieces 40 ms apart: longer in all than the 400 ms idle limit.
    for (int i = 0; i < 15; ++i) {
      w.Write("piece" + std::to_string(i) + ";");
      w.Flush();
      std::this_thread::sleep_for(40ms);
    }
  } else {
    w.Write("hello " + path);
  }
}

TEST(Chain, ForwardsThroughOurSocksServerWithANewUpstreamPerRequest) {
  fixtures::HttpOrigin origin(Origin);
  ChainProxy proxy;
  const std::string host = origin.address();
  auto cc = Dial(proxy.http_address());
  struct Step {
    std::string raw;
    std::string want;
  } steps[] = {
      {"GET http://" + host + "/a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "hello /a"},
      {"POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Authorization: Basic c2VjcmV0\r\nContent-Length: 5\r\n\r\nhello",
       "len=5 te= auth= body=hello"},
      {"POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "len=-1 te=chunked auth= body=abcde"},
  };
  for (const auto& s : steps) {
    ASSERT_FALSE(Send(cc, s.raw));
    auto resp = cc.ReadResponse("GET", false);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(http::ReadAll(*resp->body).value_or("?"), s.want);
  }
  EXPECT_EQ(origin.accepted(), 3);
}

TEST(Chain, IdleLimitsCutOnlyWhenNothingMoves) {
  ChainProxy proxy(400ms);

  // A body that flows for longer than the idle limit arrives whole.
  fixtures::HttpOrigin origin(Origin);
  auto trickle = Ask(proxy.http_address(), "GET http://" + origin.address() + "/trickle HTTP/1.1\r\nHost: " +
                                               origin.address() + "\r\n\r\n");
  EXPECT_EQ(trickle.status, 200);
  std::string want;
  for (int i = 0; i < 15; ++i) want += "piece" + std::to_string(i) + ";";
  EXPECT_EQ(trickle.body, want);

  // A body delimited by the origin's close that stalls is cut, never ended
  // as if it were whole.
  FnServer stalls([](net::Conn& c) {
    uint8_t buf[4096];
    c.Read(buf);
    net::WriteAll(c, net::AsBytes("HTTP/1.0 200 OK\r\n\r\nabc"));
    c.SetReadDeadline(After(5s));
    c.Read(buf);
  });
  auto cc = Dial(proxy.http_address());
  ASSERT_FALSE(Send(cc, "GET http://" + stalls.address() + "/ HTTP/1.1\r\nHost: " + stalls.address() + "\r\n\r\n"));
  auto start = Clock::now();
  std::string got = ReadToEnd(*cc.conn());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\nabc\r\n")) << got;

  // A CONNECT relay ends once neither side has sent anything for the limit.
  fixtures::EchoServer echo;
  auto [tunnel, relayed] = OpenTunnel(proxy.http_address(), echo.address());
  EXPECT_EQ(relayed, "HTTP/1.0 200 OK\r\n\r\nping");
  start = Clock::now();
  uint8_t buf[16];
  auto r = tunnel->Read(buf);
  EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
  EXPECT_GT(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

// Bodies the origin delimits by a length or by its close go to the client
// byte for byte, however the origin's writes fall (the first part in the
// write of the head); one that ends early or stalls past the idle limit cuts
// the client's connection.
TEST(Chain, UnframedBodiesArriveWholeOrCutTheClient) {
  const std::string big = Pattern(3 << 20);
  const std::string head_len = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string version;  // the client's
    std::vector<std::string> writes;
    Duration pause;  // between the origin's writes
    bool whole;
  } cases[] = {
      {"length", "1.1", {head_len + big.substr(0, 1000), big.substr(1000)}, {}, true},
      {"length to 1.0", "1.0", {head_len, big}, {}, true},
      {"close to 1.0", "1.0", {"HTTP/1.0 200 OK\r\n\r\n" + big.substr(0, 5), big.substr(5)}, {}, true},
      {"close to 1.1, chunked", "1.1", {"HTTP/1.0 200 OK\r\n\r\n", big}, {}, true},
      // Longer in all than the 400 ms idle limit, but never idle that long.
      {"length trickles",
       "1.1",
       {head_len, big.substr(0, 1 << 20), big.substr(1 << 20, 1 << 20), big.substr(2 << 20, 1 << 19),
        big.substr((2 << 20) + (1 << 19), 1 << 19), big.substr(3 << 20)},
       150ms,
       true},
      {"length cut", "1.1", {head_len + big.substr(0, 1 << 20)}, {}, false},
      {"length stalls", "1.1", {head_len + big.substr(0, 1 << 20), "stall"}, {}, false},
  };
  ChainProxy proxy(400ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FnServer origin([&c](net::Conn& conn) {
      uint8_t buf[4096];
      conn.Read(buf);
      for (const auto& w : c.writes) {
        if (w == "stall") {
          conn.SetReadDeadline(After(5s));
          conn.Read(buf);
          return;
        }
        std::this_thread::sleep_for(c.pause);
        if (net::WriteAll(conn, net::AsBytes(w))) return;
      }
    });
    auto cc = Dial(proxy.http_address());
    ASSERT_FALSE(Send(cc, "GET http://" + origin.address() + "/ HTTP/" + c.version + "\r\nHost: " +
                              origin.address() + "\r\n\r\n"));
    const auto start = Clock::now();
    auto resp = cc.ReadResponse("GET", false);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    auto body = http::ReadAll(*resp->body);
    if (c.whole) {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_TRUE(*body == big) << body->size();
    } else {
      EXPECT_FALSE(body);
      EXPECT_LT(Clock::now() - start, 3s);
    }
  }
}

// A destination that resets in the middle of its answer: the client of the
// HTTP proxy gets a reset too (through our SOCKS5 server and the proxy), for
// a plain request and through a CONNECT tunnel, never a clean end that
// would make the cut answer look whole.
TEST(Chain, DestinationResetReachesTheClientAsAReset) {
  const std::string part = Pattern(256 << 10);
  FnServer origin([&](net::Conn& conn) {
    uint8_t buf[4096];
    conn.Read(buf);
    if (net::WriteAll(conn, net::AsBytes("HTTP/1.0 200 OK\r\n\r\n" + part))) return;
    // Lets the bytes reach the relays before the reset overtakes them.
    std::this_thread::sleep_for(100ms);
    conn.Abort();
  });
  ChainProxy proxy(5s);
  struct Case {
    const char* name;
    bool connect;
    const char* version;  // of the client's request
  } cases[] = {{"plain 1.0", false, "1.0"}, {"plain 1.1", false, "1.1"}, {"CONNECT", true, "1.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ConnPtr conn = *net::DialTcp(proxy.http_address(), 5s);
    conn->SetDeadline(After(10s));
    std::string target = "/";
    if (c.connect) {
      ASSERT_FALSE(net::WriteAll(*conn, net::AsBytes("CONNECT " + origin.address() + " HTTP/1.1\r\nHost: " +
                                                     origin.address() + "\r\n\r\n")));
    } else {
      target = "http://" + origin.address() + "/";
    }
    ASSERT_FALSE(net::WriteAll(*conn, net::AsBytes("GET " + target + " HTTP/" + c.version + "\r\nHost: " +
                                                   origin.address() + "\r\n\r\n")));
    std::string got;
    Error end;
    uint8_t buf[16 * 1024];
    while (!end) {
      auto r = conn->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      end = r.err;
    }
    EXPECT_GT(got.size(), 1000u);
    ASSERT_TRUE(end.Is<SysError>()) << end.Text();
    EXPECT_EQ(end.As<SysError>()->code(), ECONNRESET);
  }
}

}  // namespace
}  // namespace qv::chain
