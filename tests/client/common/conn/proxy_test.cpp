// test-labels: unit tsan
#include "client/common/conn/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/common/conn/dialer.h"
#include "common/err/err.h"
#include "common/mux/client.h"
#include "common/shadow/shadow.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/loopback_servers.h"

namespace qv::conn {
namespace {

using namespace std::chrono_literals;

// Runs the client's proxy stack against servers on loopback: key decoding, the dial with its
// transport, then the login that opens a data tunnel. ConnectProxy yields a connection,
// CreateDataTunnel sends the cookie over it, and a mux client then opens streams that the proxy
// relays to an echo server. The deadline given to the connection attempt still bounds the login
// after it. Server statistics and a counting dialer show how far a failed attempt got.
const auth::Cookie kCookie{"user_c", "allowed-cookie"};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decoding reports no error. It keeps the bytes of the good groups of four characters before the
// first bad one, so a damaged key comes out short or empty.
TEST(DecodeKey, PartialDecodeRule) {
  std::vector<uint8_t> key32(32);
  // The largest value is 31 * 7 + 1 = 218, so the bytes are distinct and none wraps.
  for (size_t i = 0; i < key32.size(); ++i) key32[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string padded = fixtures::UrlBase64(key32);  // 44 characters, one "="
  ASSERT_EQ(padded.size(), 44u);
  std::string with_plus = padded;
  with_plus[9] = '+';  // inside the third group
  std::string with_slash = padded;
  // Breaks the first group, so no bytes are left at all.
  with_slash[0] = '/';
  const std::vector<uint8_t> first6(key32.begin(), key32.begin() + 6);
  // 43 characters hold ten whole groups, which give 30 bytes; the three characters left over lack
  // their padding and are dropped.
  const std::vector<uint8_t> first30(key32.begin(), key32.begin() + 30);
  // An incomplete group loses its bytes: "QUJDQU" gives "ABC" and nothing for "QU". Line breaks
  // are skipped and do not end the decoding. The alphabet is the URL one, with "-" and "_" in
  // place of "+" and "/".
  struct Case {
    std::string text;
    std::vector<uint8_t> want;
  } cases[] = {
      {padded, key32},
      {padded.substr(0, 43), first30},  // written without padding
      {with_plus, first6},
      {with_slash, {}},
      {"", {}},
      {"QUJD", Bytes("ABC")},
      {"QUI=", Bytes("AB")},
      {"QQ==", Bytes("A")},
      {"QUJDQQ==QUJD", Bytes("ABCA")},  // bytes after the padding are dropped
      {"QQ=", {}},
      {"Q===", {}},
      {"QUJ", {}},
      {"QUJDQU", Bytes("ABC")},
      {"QUJD\r\nQUJD", Bytes("ABCABC")},
      {"-_-_", {0xfb, 0xff, 0xbf}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeKey(c.text), c.want) << c.text;
}

// Counts dials before passing them on, so a dial that fails is counted too. Tests compare the
// count before and after an attempt to tell a refusal made up front from one found on the wire.
class CountingDialer : public Dialer {
 public:
  explicit CountingDialer(Duration t) : inner_(t) {}
  Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) override {
    ++dials;
    return inner_.Dial(network, address);
  }
  Result<net::ConnPtr> DialTLSWithConfig(std::string_view network, std::string_view address,
                                         const TlsConfig& config) override {
    ++dials;
    return inner_.DialTLSWithConfig(network, address, config);
  }
  std::atomic<int> dials{0};

 private:
  StandardDialer inner_;
};

// gtest builds a new fixture for each test, so logins and dials start from zero and can be
// compared exactly.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy refuses what is not entered here: another cookie gets status 460, and a name
    // outside the table gets a failing SOCKS reply.
    proxy_.AllowCookie(kCookie.Value);
    proxy_.AddDestination("echo.test", "127.0.0.1");
    auto pool = net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
    ASSERT_TRUE(pool);
    extra_.CaCerts = *pool;
    // The roots are handed over in two forms, parsed and as PEM text; keep both on the same CA.
    extra_.CaCertsBytes = fixtures::SharedTestCa().cert_pem();
    extra_.meek_options.retry_pause = 10ms;
  }
  // Works on a copy of extra_, so the deadline of one attempt does not carry over to the next. The
  // deadline is a point in time counted from this call, and it still holds for a login on the
  // returned connection.
  Result<net::ConnPtr> Connect(const path::ProxyInfo& p, Duration t = 5s) {
    ProxyExtraArg extra = extra_;
    extra.deadline = After(t);
    return ConnectProxy(dialer_, p, extra);
  }

  fixtures::FakeProxy proxy_;
  fixtures::EchoServer echo_;
  std::shared_ptr<CountingDialer> dialer_ = std::make_shared<CountingDialer>(5s);
  ProxyExtraArg extra_;
};

TEST_F(StackTest, ShadowsocksEndToEnd) {
  auto p = proxy_.AddServer({.name = "ss1.test"});
  auto c = Connect(p);
  ASSERT_TRUE(c) << c.error().Text();
  auto logged = CreateDataTunnel(*c, kCookie);
  ASSERT_TRUE(logged) << logged.error().Text();
  // The login hands back the same connection object, not a wrapper around it.
  EXPECT_EQ(logged->get(), c->get());
  auto m = mux::NewClient(*logged);
  const uint16_t port = echo_.addr().port;
  // Several streams at once, each relayed on its own.
  std::vector<mux::StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = m->OpenStream();
    ASSERT_TRUE(s);
    auto rep = fixtures::SocksConnect(**s, "echo.test", port);
    ASSERT_TRUE(rep) << rep.error().Text();
    EXPECT_EQ(rep->Rep, socks::kRepSuccess);
    // The reply names the address from the destination table, which shows the proxy did the
    // lookup.
    EXPECT_EQ(rep->BndHost, "127.0.0.1");
    streams.push_back(*s);
  }
  // Echoes in the reverse of the opening order with a different text per stream, so mixed-up
  // streams would show.
  for (int i = 2; i >= 0; --i) {
    const std::string msg = "stream " + std::to_string(i);
    EXPECT_EQ(fixtures::Echoed(*streams[i], msg).value_or("failed"), msg);
  }
  // A name outside the table is refused by the server, not resolved.
  auto s = m->OpenStream();
  ASSERT_TRUE(s);
  auto rep = fixtures::SocksConnect(**s, "unknown.test", port);
  // The refusal is itself a SOCKS reply, so the exchange succeeds and the code in it tells the
  // outcome.
  ASSERT_TRUE(rep);
  EXPECT_NE(rep->Rep, socks::kRepSuccess);
  auto stats = proxy_.Stats("ss1.test");
  EXPECT_EQ(stats.logins, 1);
  // Four streams were opened, but the refused one is not counted.
  EXPECT_EQ(stats.streams, 3);
  EXPECT_EQ(stats.cookies, std::vector<std::string>{kCookie.Value});
  (void)m->Close();
}

TEST_F(StackTest, MeekEndToEnd) {
  for (const char* scheme : {"https", "http"}) {
    // The scheme is part of the name, which keeps the statistics of the two rounds apart.
    const std::string name = std::string("meek-") + scheme + ".test";
    auto p = proxy_.AddServer({.name = name, .type = "meek", .front_scheme = scheme});
    auto c = Connect(p);
    ASSERT_TRUE(c) << scheme << ": " << c.error().Text();
    auto logged = CreateDataTunnel(*c, kCookie);
    ASSERT_TRUE(logged) << logged.error().Text();
    (void)(*c)->SetDeadline(std::nullopt);
    // The attempt's deadline is lifted by now; left in place, it would cut off the streams as
    // well.
    auto m = mux::NewClient(*logged);
    std::vector<mux::StreamPtr> streams;
    for (int i = 0; i < 2; ++i) {
      auto s = m->OpenStream();
      ASSERT_TRUE(s);
      auto rep = fixtures::SocksConnect(**s, "echo.test", echo_.addr().port);
      ASSERT_TRUE(rep) << rep.error().Text();
      EXPECT_EQ(rep->Rep, socks::kRepSuccess);
      streams.push_back(*s);
    }
    for (auto& s : streams) EXPECT_EQ(fixtures::Echoed(*s, "through the front").value_or("failed"), "through the front");
    EXPECT_EQ(proxy_.Stats(name).logins, 1);
    EXPECT_EQ(proxy_.Stats(name).streams, 2);
    (void)m->Close();
  }
}

TEST_F(StackTest, MeekFailures) {
  fixtures::TestCa other_ca("another CA");
  // The certificate is signed by a CA that is not among the client's roots.
  auto p = proxy_.AddServer({.name = "meek-other-ca.test", .type = "meek", .ca = &other_ca});
  EXPECT_FALSE(Connect(p));
  EXPECT_EQ(proxy_.Stats("meek-other-ca.test").logins, 0);
  // Here the certificate does not cover the name the client expects.
  auto q = proxy_.AddServer({.name = "meek-other-name.test", .type = "meek", .cert_names = {"front.test"}});
  EXPECT_FALSE(Connect(q));
  path::ProxyInfo bad = q;
  bad.Args = R"({"Front":"not a url"})";
  // A front that cannot be parsed must be refused before anything is dialled.
  const int before = dialer_->dials;
  EXPECT_FALSE(Connect(bad));
  EXPECT_EQ(dialer_->dials, before);
}

TEST_F(StackTest, LoginRefusals) {
  // The first case is refused for its cookie; the other two send an allowed cookie and are refused
  // by the server's script.
  struct Case {
    fixtures::ProxyScript script;
    auth::Cookie cookie;
    int64_t status;
  } cases[] = {
      {fixtures::ProxyScript::kServe, {"user_c", "someone-else"}, 460},
      {fixtures::ProxyScript::kLogin460, kCookie, 460},
      {fixtures::ProxyScript::kLogin461, kCookie, 461},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = proxy_.AddServer({.name = "refusing" + std::to_string(i++) + ".test", .script = c.script});
    auto conn = Connect(p);
    // Connecting succeeds even here: the refusal belongs to the login and shows up in
    // CreateDataTunnel.
    ASSERT_TRUE(conn) << conn.error().Text();
    auto logged = CreateDataTunnel(*conn, c.cookie);
    ASSERT_FALSE(logged);
    // The status travels as a typed error, so callers can tell 460 from 461 without parsing the
    // text.
    auto* st = logged.error().As<err::ErrorStatus>();
    ASSERT_NE(st, nullptr) << logged.error().Text();
    EXPECT_EQ(st->status(), c.status);
    (void)(*conn)->Close();
  }
}

TEST_F(StackTest, ShadowsocksFailures) {
  std::vector<uint8_t> key(32, 0x42);
  const std::string good = fixtures::UrlBase64(key);
  std::string plus_key = good;
  // Leaves two good groups, so the key decodes to 6 bytes and fails the size check.
  plus_key[9] = '+';
  std::string nothing_decoded = good;
  // With no bytes decoded the client derives a key instead of reporting a bad size. The server
  // holds another key, so the attempt fails later and with no fixed text.
  nothing_decoded[0] = '/';
  fixtures::TestCa other_ca("another CA");
  struct Case {
    const char* what;
    fixtures::FakeProxyServerOptions server;
    std::string want;  // part of the error text
  } cases[] = {
      {"short key", {.name = "a.test", .key = key, .key_text = plus_key}, "key size error: need 32 bytes"},
      {"unpadded key", {.name = "b.test", .key = key, .key_text = good.substr(0, 43)}, "need 32 bytes"},
      {"derived key, server has another", {.name = "c.test", .key = key, .key_text = nothing_decoded}, ""},
      {"certificate for another name", {.name = "e.test", .key = key, .cert_names = {"other.test"}}, ""},
      {"certificate from another CA", {.name = "f.test", .key = key, .ca = &other_ca}, ""},
  };
  for (auto& c : cases) {
    auto p = proxy_.AddServer(c.server);
    const int before = dialer_->dials;
    auto conn = Connect(p, 3s);
    EXPECT_FALSE(conn) << c.what;
    if (!conn && !c.want.empty()) {
      EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
    }
    // Even a key of the wrong size is found after the dial, and a failure does not lead to a
    // second dial.
    EXPECT_EQ(dialer_->dials - before, 1) << c.what;
  }
}

TEST_F(StackTest, RefusedBeforeDialling) {
  auto p = proxy_.AddServer({.name = "g.test"});
  struct Case {
    const char* what;
    std::string type, args;
    // Compared with the whole error text. The cipher text also marks the one case that dials.
    std::string want;
  } cases[] = {
      {"type in another case", "Meek", p.Args, "Unsupported proxy type"},
      {"unknown type", "vmess", p.Args, "Unsupported proxy type"},
      {"arguments not JSON", "shadowsocks", "{not json", ""},
      {"unknown cipher name", "shadowsocks", R"({"Key":"","Cipher":"rc4"})", "cipher not supported"},
  };
  for (const auto& c : cases) {
    path::ProxyInfo q = p;
    q.Type = c.type;
    q.Args = c.args;
    const int before = dialer_->dials;
    auto conn = Connect(q);
    ASSERT_FALSE(conn) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(conn.error().Text(), c.want);
    }
    // An unknown cipher is found after the dial; the rest before it.
    EXPECT_EQ(dialer_->dials - before, c.want == "cipher not supported" ? 1 : 0) << c.what;
  }
}

TEST_F(StackTest, EmptyServerNameRefused) {
  auto p = proxy_.AddServer({.name = "h.test"});
  // Cleared on the client's side; the server keeps its name, so its statistics can still be looked
  // up.
  p.Name = "";
  auto conn = Connect(p);
  ASSERT_FALSE(conn);
  EXPECT_EQ(proxy_.Stats("h.test").logins, 0);
}

// Counterpart of the derived key case in ShadowsocksFailures, where the server holds a different
// key.
TEST_F(StackTest, DerivedKeyWhenNothingDecodes) {
  // A server keyed from the empty password accepts a client whose key text
  // decodes to nothing.
  auto p = proxy_.AddServer({.name = "i.test", .key = shadow::kdf("", 32), .key_text = "+++="});
  auto conn = Connect(p);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(CreateDataTunnel(*conn, kCookie));
  (void)(*conn)->Close();
}

TEST_F(StackTest, SilentServerBoundedByTheAttempt) {
  auto p = proxy_.AddServer({.name = "silent.test", .script = fixtures::ProxyScript::kSilent});
  const auto start = Clock::now();
  auto conn = Connect(p, 300ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Timeout()) << conn.error().Text();
  // The dialer's own limit is 5 s, so a quicker end shows that the 300 ms deadline stopped the
  // attempt.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(StackTest, SlowLoginBoundedByTheAttempt) {
  // The server answers the login after 10 s, far beyond the 500 ms deadline. Connecting fits
  // within it, so the timeout has to come from the login.
  auto p = proxy_.AddServer({.name = "slow.test", .login_delay = 10s});
  auto conn = Connect(p, 500ms);
  ASSERT_TRUE(conn) << conn.error().Text();
  const auto start = Clock::now();
  auto logged = CreateDataTunnel(*conn, kCookie);
  ASSERT_FALSE(logged);
  EXPECT_TRUE(logged.error().Timeout()) << logged.error().Text();
  EXPECT_LT(Clock::now() - start, 5s);
  (void)(*conn)->Close();
}

TEST(StandardDialer, NetworksAndTimeout) {
  fixtures::EchoServer echo;
  StandardDialer d(2s);
  auto c = d.Dial("tcp", echo.address());
  ASSERT_TRUE(c) << c.error().Text();
  (void)(*c)->Close();
  // Same address as the dial that worked; the network name is what gets it refused.
  EXPECT_FALSE(d.Dial("udp", echo.address()));
  // A TLS dial without roots never falls back to the system's.
  EXPECT_FALSE(d.DialTLSWithConfig("tcp", echo.address(), TlsConfig{}));
}

}  // namespace
}  // namespace qv::conn
