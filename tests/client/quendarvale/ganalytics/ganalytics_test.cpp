// test-labels: tsan
#include "client/quendarvale/ganalytics/ganalytics.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/net/tcp.h"
#include "client/quendarvale/report.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_control.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_ca.h"

namespace qv::ganalytics {
namespace {

using namespace std::chrono_literals;
using fixtures::Reply;

// Builds the pool through the client's own ServiceRoots, so the tests cover that step too. A
// failure is recorded and gives a null pool.
std::shared_ptr<const net::CertPool> TestRoots() {
  quendarvale::clientConfig config;
  config.ServiceCaCert = fixtures::SharedTestCa().cert_pem();
  auto roots = quendarvale::ServiceRoots(config);
  EXPECT_TRUE(roots) << roots.error().Text();
  return roots ? *roots : nullptr;
}

fixtures::FakeControlOptions Https() {
  fixtures::FakeControlOptions o;
  o.https = true;
  return o;
}

// An HTTPS collector with a certificate of the test CA.
class Collector : public ::testing::Test {
 protected:
  Collector() : collector_(Https()) {
    collector_.On("/collect", Reply::Raw(""));
  }

  // The port is known only once the collector runs, so the URL is put together here. A test that
  // holds replies back passes a longer timeout, so that no report ends at its own limit first.
  std::unique_ptr<Reporter> NewTestReporter(Duration timeout = 5s) {
    ReporterOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(collector_.Port()) + "/collect";
    o.roots = TestRoots();
    o.timeout = timeout;
    return NewReporter("CID-1", "UA-123-4", "quendarvale-release", "2.1.0", o);
  }

  // Waits for the first request, then requires that it is the only one so far. With none it
  // returns an empty string instead of indexing an empty list.
  std::string OnlyBody() {
    EXPECT_TRUE(collector_.WaitRequests(1, 10s));
    auto got = collector_.RequestsTo("/collect");
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? "" : got[0].body;
  }

  // The value of key in a form body, decoded.
  static std::string FormValue(const std::string& body, const std::string& key) {
    std::string prefix = key + "=";
    // The key counts only at the start or right after "&", so asking for "v" does not match inside
    // "av=" or "ev=". In "an=x&ev=5" the match for "ev" is at 4, the step over "&" makes it 5, and
    // the value starts at 8.
    size_t at = body.starts_with(prefix) ? 0 : body.find("&" + prefix);
    if (at == std::string::npos) return "<none>";
    if (at > 0) ++at;
    size_t end = body.find('&', at);
    std::string raw = body.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        // Each escape gives one byte, so "%C3%A9" becomes the two UTF-8 bytes of é. The i += 2
        // plus the loop's own step passes all three characters; a "%" with fewer than two
        // characters after it is copied as it stands.
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }

  fixtures::FakeControl collector_;
};

TEST_F(Collector, FormBody) {
  auto reporter = NewTestReporter();
  reporter->Event("client", "conn", "1.2.3.4:443_shadowsocks_a b|c&d=e/é_windows_amd64_1700000000", 1234);
  // The whole body is compared, so the order of the fields counts as well: they come sorted by
  // key. In the label, a space turns into "+" and ":" into "%3A", while "." and "_" stay.
  EXPECT_EQ(OnlyBody(),
            "an=quendarvale-release&av=2.1.0&cid=CID-1&ea=conn&ec=client"
            "&el=1.2.3.4%3A443_shadowsocks_a+b%7Cc%26d%3De%2F%C3%A9_windows_amd64_1700000000"
            "&ev=1234&t=event&tid=UA-123-4&ua=windows_amd64&v=1");
  auto req = collector_.RequestsTo("/collect")[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.HeaderExact("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Collector, LaunchLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> user;  // none: no stored user
    std::string want;                 // the label before the seconds
  } cases[] = {
      {"no user", std::nullopt, "launch_unknown_windows_amd64_"},
      {"user", "alice", "launch_alice_windows_amd64_"},
      // A "|" or "_" in the name moves nothing: the value stays 0.
      {"user with separators", "bo|b_1", "launch_bo|b_1_windows_amd64_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the user saved by the round before, or the "no user" label could not be told from a
    // leftover.
    fixtures::CtrlEnv::ResetStore();
    auto& db = clientdb::GetClientDB();
    if (c.user) {
      path::RegUser u;
      u.Username = *c.user;
      db.SaveUser(u);
    }
    // A collector for each round, so that its first request is this round's launch event.
    fixtures::FakeControl collector(Https());
    collector.On("/collect", Reply::Raw(""));
    ReporterOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(collector.Port()) + "/collect";
    o.roots = TestRoots();
    auto reporter = NewReporter("CID-1", "UA-123-4", "quendarvale-release", "2.1.0", o);
    int64_t before = std::time(nullptr);
    quendarvale::reportLaunch(*reporter, db);
    ASSERT_TRUE(collector.WaitRequests(1, 10s));
    // Taken after the request arrived, so the label's seconds must lie between before and after.
    // Both bounds are inclusive because the times are whole seconds.
    int64_t after = std::time(nullptr);
    std::string body = collector.RequestsTo("/collect")[0].body;
    std::string label = FormValue(body, "el");
    ASSERT_TRUE(label.starts_with(c.want)) << label;
    std::string secs = label.substr(c.want.size());
    // Digits only, up to the end: nothing may follow the seconds, and std::stoll below has a
    // number to read.
    ASSERT_TRUE(std::regex_match(secs, std::regex("[0-9]+"))) << label;
    EXPECT_GE(std::stoll(secs), before);
    EXPECT_LE(std::stoll(secs), after);
    EXPECT_EQ(FormValue(body, "ec"), "client");
    EXPECT_EQ(FormValue(body, "ea"), "launch");
    EXPECT_EQ(FormValue(body, "ev"), "0");
  }
  fixtures::CtrlEnv::ResetStore();
}

TEST_F(Collector, ProxyConnectionEvent) {
  fixtures::CtrlEnv::ResetStore();
  auto reporter = NewTestReporter();
  EXPECT_EQ(quendarvale::wrapReportInfo(clientdb::GetClientDB(), "1.2.3.4:443_meek", 1700000000),
            "1.2.3.4:443_meek_unknown_windows_amd64_1700000000");
  quendarvale::reportProxyConnection(*reporter, clientdb::GetClientDB(), "1.2.3.4:443_meek", 873);
  std::string body = OnlyBody();
  EXPECT_EQ(FormValue(body, "ea"), "conn");
  EXPECT_EQ(FormValue(body, "ev"), "873");
  // The event carries the current time, so only the part before the seconds can be compared; the
  // fixed time above covers the full form.
  EXPECT_TRUE(FormValue(body, "el").starts_with("1.2.3.4:443_meek_unknown_windows_amd64_"));
}

// Only the roots given are trusted: a collector they do not vouch for gets
// nothing.
TEST_F(Collector, CertificateChecked) {
  fixtures::LogCapture log;
  ReporterOptions o;
  o.url = "https://127.0.0.1:" + std::to_string(collector_.Port()) + "/collect";
  // A pool with a different CA, which did not sign the collector's certificate, so the TLS
  // handshake must fail before any request is sent.
  o.roots = *net::CertPool::FromPem(fixtures::TestCa("another CA").cert_pem());
  {
    auto reporter = NewReporter("CID-1", "UA-123-4", "quendarvale-release", "2.1.0", o);
    reporter->Event("client", "launch", "x", 0);
    // Waits up to 5 s (500 times 10ms) for the failure entry. Without it, an empty request list
    // could just mean that the report had not got that far.
    for (int i = 0; i < 500 && !log.Contains("error to report google analytics event"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(log.Contains("error to report google analytics event"));
  EXPECT_TRUE(collector_.RequestsTo("/collect").empty());
}

// Every report runs on its own: ten events posted while the collector sits
// on every request all reach it, and neither Event nor the reporter's end
// waits for them.
TEST_F(Collector, StalledCollector) {
  collector_.On("/collect", Reply::Raw("").After(30s));
  auto reporter = NewTestReporter(60s);
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i) reporter->Event("client", "conn", "e" + std::to_string(i), i);
  EXPECT_LT(Clock::now() - start, 1s);
  // Each reply takes 30 s but all ten requests must arrive within 10 s, so no report may queue
  // behind another.
  EXPECT_TRUE(collector_.WaitRequests(10, 10s));
  for (int i = 10; i < 15; ++i) reporter->Event("client", "conn", "e" + std::to_string(i), i);
  // The count is a total: five more get through while the first ten are still held.
  EXPECT_TRUE(collector_.WaitRequests(15, 10s));
  auto stopping = Clock::now();
  reporter.reset();
  EXPECT_LT(Clock::now() - stopping, 2s);
  collector_.Stop();
}

// An endpoint that takes connections and never answers: Event stays quick,
// each report ends at its limit with one error entry, and stopping does not
// wait for reports under way.
TEST(Reporter, BlackHoledEndpoint) {
  // Nothing accepts on this listener. The system still completes the TCP connection from its
  // backlog, so a report gets stuck in the TLS handshake until its timeout.
  auto hole = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(hole);
  fixtures::LogCapture log;
  ReporterOptions o;
  o.url = "https://127.0.0.1:" + std::to_string((*hole)->LocalAddr().port) + "/collect";
  o.roots = TestRoots();
  o.timeout = 300ms;
  auto reporter = NewReporter("CID-1", "UA-123-4", "quendarvale-release", "2.1.0", o);
  auto start = Clock::now();
  for (int i = 0; i < 25; ++i) reporter->Event("client", "conn", "x", i);
  EXPECT_LT(Clock::now() - start, 1s);
  for (int i = 0; i < 500 && log.Count("error to report google analytics event") < 25; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.Count("error to report google analytics event"), 25);

  o.timeout = 60s;
  // The limit is now far above the 2 s allowed for stopping, so a quick reset cannot come from
  // reports that simply timed out.
  reporter = NewReporter("CID-1", "UA-123-4", "quendarvale-release", "2.1.0", o);
  for (int i = 0; i < 3; ++i) reporter->Event("client", "conn", "x", i);
  // Lets the three reports get under way, so that the reset meets running ones.
  std::this_thread::sleep_for(100ms);
  auto stopping = Clock::now();
  reporter.reset();
  EXPECT_LT(Clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace qv::ganalytics
