// test-labels: unit tsan
#include "common/meek/round_tripper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "base/net/ip.h"
#include "base/net/tcp.h"
#include "fixtures/fake_control.h"
#include "fixtures/raw_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_ca.h"

namespace qv::meek {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeControl;
using fixtures::Reply;

// Handed to a round tripper so that the fake front's certificate verifies; one built without it is
// checked against the system's roots instead.
std::shared_ptr<const net::CertPool> TestRoots() { return *net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem()); }

// Takes the URL out of a throwaway GET request. The result is dereferenced unchecked, so s must be
// a URL that NewRequest accepts.
http::Url ParseUrl(const std::string& s) { return http::NewRequest("GET", s)->url; }

http::Request Post(const std::string& url, std::string body = "{}") { return *http::NewRequest("POST", url, body); }

// Folds three outcomes into one comparable string: "error: ..." when the exchange failed, "?" when
// reading the body failed, and otherwise the whole body. It consumes the body, so call it once per
// response.
std::string Body(Result<http::Response>& r) { return r ? http::ReadAll(*r->body).value_or("?") : "error: " + r.error().Text(); }

// Port 443 is filled in when the front URL names none, and path and query are dropped. IPv6
// literals keep their brackets, without which the port's colon could not be told from those of the
// address.
TEST(MeekRoundTripper, FrontAddress) {
  struct {
    const char* front;
    const char* want;
  } cases[] = {
      {"https://front.test", "front.test:443"},
      {"https://front.test:8443/path?q", "front.test:8443"},
      {"https://127.0.0.1", "127.0.0.1:443"},
      {"https://[::1]", "[::1]:443"},
      {"https://[::1]:8443", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    MeekRoundTripper rt(ParseUrl(c.front), "service.test");
    EXPECT_EQ(rt.FrontAddress(), c.want) << c.front;
  }
}

// HTTPS with a certificate for "localhost" only.
fixtures::FakeControlOptions FrontOptions(std::string service_host) {
  fixtures::FakeControlOptions o;
  o.https = true;
  o.cert_names = {"localhost"};
  o.service_host = std::move(service_host);
  return o;
}

// The front is dialled and verified whatever host the URL names; the Host
// header names the service.
TEST(MeekRoundTripper, FrontedConnectionsCarryTheServiceHost) {
  FakeControl front(FrontOptions("service.test"));
  front.On("/director/x", Reply::Envelope(0, "", "{}"));
  fixtures::LogCapture log;
  MeekRoundTripper rt(ParseUrl("https://localhost:" + std::to_string(front.Port())), "service.test", 5s,
                      TestRoots());
  for (int i = 0; i < 2; ++i) {
    // The .invalid domain is reserved and does not resolve, so a reply can only come by way of the
    // front's address.
    auto req = Post("https://service.invalid/director/x", "{\"secret\":1}");
    req.header.set("Cookie_user_c", "top-secret-cookie");
    auto resp = rt.RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().Text();
    // RoundTrip changes the caller's request in place: its host now names the service and no
    // longer the host of the URL.
    EXPECT_EQ(req.host, "service.test");
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(Body(resp), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  }
  auto reqs = front.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].host, "service.test");
  EXPECT_EQ(reqs[0].path, "/director/x");
  // Idle connections are reused.
  EXPECT_EQ(front.Connections(), 1);
  // The format string is expected with its %s marks unexpanded; the url and host pair is looked
  // for separately.
  EXPECT_TRUE(log.Contains("MeekRoundTripper::RoundTrip %s,%s"));
  EXPECT_TRUE(log.Contains("{\"url\": \"https://service.invalid/director/x\", \"host\": \"service.test\"}"));
  EXPECT_FALSE(log.Contains("top-secret-cookie"));
  // Both the posted body and the cookie value contain this word, so its absence covers the two of
  // them.
  EXPECT_FALSE(log.Contains("secret"));
}

// Verification fails in two ways against one front: a name that does not match under the right
// root, then a matching name under roots that lack the CA.
TEST(MeekRoundTripper, FrontCertificateMustMatchTheFrontHost) {
  FakeControl front(FrontOptions(""));
  // Dialled as an IP literal, the certificate (for "localhost") does not fit.
  MeekRoundTripper by_ip(ParseUrl("https://127.0.0.1:" + std::to_string(front.Port())), "service.test", 5s,
                         TestRoots());
  auto req = Post("https://service.test/director/x");
  auto resp = by_ip.RoundTrip(req);
  ASSERT_FALSE(resp);
  // Matching the text tells a name mismatch from other failures, such as an unknown issuer or a
  // refused connection.
  EXPECT_NE(resp.error().Text().find("IP address mismatch"), std::string::npos) << resp.error().Text();

  // The system's roots do not hold the test CA.
  fixtures::TempDir dir("meek-roots");
  fixtures::WriteBytes(dir.File("empty.pem"), "");
  fixtures::WriteBytes(dir.File("ca.pem"), fixtures::SharedTestCa().cert_pem());
  // The pointer from getenv may not outlast setenv, so the value is copied first. Afterwards old
  // is only tested for null, which tells an unset variable from one set to an empty string.
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", dir.File("empty.pem").c_str(), 1);
  // Built while the variable names the empty file, yet the same object succeeds below once the
  // variable changes. The roots must therefore not be fixed at construction.
  MeekRoundTripper system(ParseUrl("https://localhost:" + std::to_string(front.Port())), "service.test", 5s);
  auto req2 = Post("https://service.test/director/x");
  EXPECT_FALSE(system.RoundTrip(req2));
  // ... unless they are told to.
  setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1);
  auto req3 = Post("https://service.test/director/x");
  auto ok = system.RoundTrip(req3);
  EXPECT_TRUE(ok) << ok.error().Text();
  // The environment belongs to the whole process, so tests that run later would otherwise inherit
  // the changed roots.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// A SimpleSingleThreadTransport over plain TCP that counts its dials.
struct Counted {
  SimpleSingleThreadTransport t;
  // Shared with the Dial closure, which captures this pointer and not the struct, so the closure
  // does not depend on where the Counted object lives.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  explicit Counted(Duration read_timeout = 5s) {
    t.Dial = [d = dials](std::string_view, std::string_view addr) -> Result<net::ConnPtr> {
      // Counted before the attempt, so a dial that fails counts too.
      ++*d;
      auto c = net::DialTcp(addr, 5s);
      if (!c) return Fail(c.error());
      return net::ConnPtr(*c);
    };
    t.WriteTimeout = 5s;
    t.ReadTimeout = read_timeout;
  }
};

TEST(SimpleSingleThreadTransport, ArgumentErrorsDialNothing) {
  Counted c;
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://127.0.0.1:21/x", "unsupported protocol scheme ftp"},
      {"http:///nohost", "http: no Host in request URL"},
  };
  for (const auto& tc : cases) {
    // NewRequest accepts these URLs; it is RoundTrip that refuses them, before it dials.
    auto req = Post(tc.url);
    auto resp = c.t.RoundTrip(req);
    ASSERT_FALSE(resp) << tc.url;
    EXPECT_EQ(resp.error().Text(), tc.want);
  }
  http::Request no_url;
  auto resp = c.t.RoundTrip(no_url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "http: nil Request.URL");
  EXPECT_EQ(*c.dials, 0);
  // Closing a transport that never held a connection is not an error.
  EXPECT_FALSE(c.t.Close());
}

TEST(SimpleSingleThreadTransport, OneConnectionUntilFailureOrClose) {
  FakeControl srv;
  srv.On("/ok", Reply::Envelope(0, "", "{}"));
  srv.On("/slow", Reply::Envelope(0, "", "{}").After(500ms));
  // The client gives up after 100ms while /slow answers after 500ms, so that request times out and
  // the others have room to spare.
  Counted c(100ms);
  auto trip = [&](const char* path) {
    auto req = Post(srv.BaseUrl() + path);
    auto resp = c.t.RoundTrip(req);
    return Body(resp);
  };
  EXPECT_EQ(trip("/ok"), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  EXPECT_EQ(trip("/ok"), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  EXPECT_EQ(*c.dials, 1);
  EXPECT_EQ(srv.Connections(), 1);
  // The read deadline passes while the response is awaited: dropped.
  auto timed_out = trip("/slow");
  EXPECT_NE(timed_out.find("i/o timeout"), std::string::npos) << timed_out;
  EXPECT_EQ(trip("/ok"), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  EXPECT_EQ(*c.dials, 2);
  // Close, then the next request dials again.
  EXPECT_FALSE(c.t.Close());
  EXPECT_EQ(trip("/ok"), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  EXPECT_EQ(*c.dials, 3);
  // An unread body is read to its end by Close, so the connection goes on.
  auto req = Post(srv.BaseUrl() + "/ok");
  auto resp = c.t.RoundTrip(req);
  ASSERT_TRUE(resp);
  (void)resp->body->Close();
  EXPECT_EQ(trip("/ok"), "{\"code\":0,\"msg\":\"\",\"data\":{}}");
  EXPECT_EQ(*c.dials, 3);
}

TEST(SimpleSingleThreadTransport, BodyExpiryAndCloseRequestKeepTheConnection) {
  std::atomic<int> accepted{0};
  // The handler answers one request per connection, so accepted counts connections: the first gets
  // the broken reply, and later ones get a complete reply that announces a close.
  fixtures::RawServer raw([&](net::Conn& conn) {
    fixtures::ReadHead(conn);
    if (++accepted == 1) {
      // Half a body, then a pause longer than the client's read time-out.
      (void)net::WriteAll(conn, net::AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"));
      std::this_thread::sleep_for(200ms);
      (void)net::WriteAll(conn, net::AsBytes("world"));
    } else {
      (void)net::WriteAll(conn, net::AsBytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"));
    }
  });
  Counted c(50ms);
  auto trip = [&] {
    auto req = Post("http://" + raw.Addr() + "/");
    return c.t.RoundTrip(req);
  };
  auto resp = trip();
  ASSERT_TRUE(resp) << resp.error().Text();
  // Five of the ten announced bytes arrive, then the 50ms deadline passes within the server's
  // 200ms pause. The failure shows up in the body, after RoundTrip has already succeeded.
  auto body = http::ReadAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Timeout()) << body.error().Text();
  // Still the same connection: the next exchange parses what the first one
  // left, fails, and only then lets the connection go.
  c.t.ReadTimeout = 5s;
  // The late "world" stands where a status line should be. With the time-out raised to 5s, the
  // exchange waits long enough to read those bytes.
  EXPECT_FALSE(trip());
  EXPECT_EQ(*c.dials, 1);

  auto closing = trip();
  ASSERT_TRUE(closing) << closing.error().Text();
  EXPECT_EQ(*c.dials, 2);
  EXPECT_TRUE(closing->close);
  EXPECT_EQ(Body(closing), "ok");
  // Asked to close, the connection stays kept until Close: the next
  // exchange runs on it (and finds it ended).
  EXPECT_FALSE(trip());
  EXPECT_EQ(*c.dials, 2);
  auto fresh = trip();
  EXPECT_EQ(Body(fresh), "ok");
  EXPECT_EQ(*c.dials, 3);
}

TEST(SimpleSingleThreadTransport, HttpsThroughDialTls) {
  FakeControl srv(FrontOptions(""));
  srv.On("/poll", Reply::Raw("data"));
  SimpleSingleThreadTransport t;
  // Only DialTLS is set, so an https URL has to be served by it and not by Dial.
  t.DialTLS = [](std::string_view, std::string_view addr) { return fixtures::DialSharedCaTls(addr); };
  t.WriteTimeout = t.ReadTimeout = 5s;
  for (int i = 0; i < 2; ++i) {
    auto req = Post(srv.BaseUrl() + "/poll", "");
    auto resp = t.RoundTrip(req);
    EXPECT_EQ(Body(resp), "data");
  }
  EXPECT_EQ(srv.Connections(), 1);
  // An empty POST body still announces its length, as zero.
  EXPECT_EQ(srv.Requests()[0].HeaderExact("Content-Length"), "0");
}

}  // namespace
}  // namespace qv::meek
