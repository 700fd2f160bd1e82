// test-labels: unit tsan
#include "common/ctrl/director/director.h"

#include <gtest/gtest.h>

#include "base/http/transport.h"
#include "common/meek/round_tripper.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/fake_control.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_ca.h"

namespace qv::ctrl {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeControl;
using fixtures::Reply;

// Sends every request to one address over plain HTTP, whatever host its URL
// names: fronting without TLS.
class ToServer : public http::RoundTripper {
 public:
  explicit ToServer(std::string addr) : addr_(std::move(addr)) {}
  // The host is taken from the URL before the authority is replaced. The other way round, the Host
  // header would name the fake service, and the check of the service's host would fail. Both
  // changes are made to the caller's request, not to a copy.
  Result<http::Response> RoundTrip(http::Request& req) override {
    req.host = std::string(req.url.encoded_host_and_port());
    req.url.set_encoded_authority(addr_);
    return transport_.RoundTrip(req);
  }

 private:
  std::string addr_;
  http::Transport transport_;
};

// A record as the calls decode replies into.
struct Named {
  std::string Name;
  int64_t Count = 0;
};

}  // namespace
}  // namespace qv::ctrl

namespace qv {
// A specialization has to stand in a namespace that encloses json, so the blocks above are closed
// and opened again after it. The order of the fields is the order of the keys on the wire:
// Named{"x", 1} is written as {"name":"x","count":1}.
template <>
struct json::Fields<ctrl::Named> {
  static constexpr auto kFields = std::make_tuple(F("name", &ctrl::Named::Name), F("count", &ctrl::Named::Count));
};
}  // namespace qv

namespace qv::ctrl {
namespace {

constexpr char kPath[] = "/director/plan/list";

// Borrows the URL parsing of NewRequest. The result is not checked, so the text must be a valid
// URL.
http::Url Url(std::string_view text) { return http::NewRequest("GET", text)->url; }

// Round trippers over fake services, one per scenario ("refused": a
// connection that cannot be opened).
struct Services {
  // Runs parallel to rts and to the scenarios: index i is the same service in all three, with a
  // null pointer for "refused". The fakes must live as long as the calls, since the round trippers
  // hold only their addresses.
  std::vector<std::unique_ptr<FakeControl>> fakes;
  std::vector<http::RoundTripperPtr> rts;

  explicit Services(const std::vector<std::string>& scenarios) {
    for (const auto& s : scenarios) {
      if (s == "refused") {
        fakes.push_back(nullptr);
        rts.push_back(std::make_shared<ToServer>("127.0.0.1:1"));
        continue;
      }
      auto f = std::make_unique<FakeControl>();
      f->On(kPath, *fixtures::ParseScenario(s));
      rts.push_back(std::make_shared<ToServer>(f->Addr()));
      fakes.push_back(std::move(f));
    }
  }
  // Gives 0 for a refused entry instead of leaving it out, so the counts line up with the
  // scenarios.
  std::vector<size_t> Counts() const {
    std::vector<size_t> out;
    for (const auto& f : fakes) out.push_back(f ? f->RequestsTo(kPath).size() : 0);
    return out;
  }
};

// The store is shared by all tests of the process, so a user or device left by an earlier case
// would otherwise add cookies to the next one's requests.
void ResetStore() {
  auto& db = clientdb::GetClientDB();
  db.CleanUser();
  db.CleanDevice();
  db.Clean();
}

TEST(CtrlRoundTrip, TriesRoundTrippersInOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> scenarios;
    std::string want;  // "ok", "status N" or an error text
    std::vector<size_t> counts;
    const char* logged;
  } cases[] = {
      {"ConnectFailureThen200", {"refused", "ok:{\"name\":\"b\"}", "ok:{}"}, "ok", {0, 1, 0}, "ctrl::RoundTrip roundtrip"},
      {"NotFoundEnds", {"status:404", "ok:{}"}, "status 404", {1, 0}, nullptr},
      {"FiveHundredEnds", {"status:500", "ok:{}"}, "status 500", {1, 0}, nullptr},
      {"BadGatewayTriesNext", {"status:502", "ok:{\"name\":\"b\"}"}, "ok", {1, 1}, "ctrl::RoundTrip status code"},
      {"CloseWithoutReplyTriesNext", {"close", "ok:{\"name\":\"b\"}"}, "ok", {1, 1}, "ctrl::RoundTrip roundtrip"},
      {"SilenceTimesOutAndTriesNext", {"delay:3000:ok:{}", "ok:{\"name\":\"b\"}"}, "ok", {1, 1},
       "ctrl::RoundTrip roundtrip"},
      {"AllFail", {"refused", "status:503"}, "all transport failed", {0, 1}, nullptr},
      {"None", {}, "all transport failed", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetStore();
    Services s(c.scenarios);
    fixtures::LogCapture log;
    // The last argument is the time limit of an attempt. The silent service would answer after
    // 3000 ms, so it is given up after 300 ms and the next one is tried.
    InitCtrlArgs(Url("http://service.test/base"), s.rts, 300ms);
    auto start = Clock::now();
    auto resp = DirectorRequest(kPath, Named{"x", 1}, false);
    // Two seconds is less than the silent service's delay, so waiting for its answer would fail
    // here.
    EXPECT_LT(Clock::now() - start, 2s);
    std::string got;
    if (resp) {
      got = "ok";
      // Decoding uses up the response. The service expected to win is the one that answers with
      // the name "b", so the name tells which reply was returned.
      auto named = StandardDecoding<Named>(std::move(resp));
      ASSERT_TRUE(named) << named.error().Text();
      EXPECT_EQ(named->Name, "b");
    } else if (auto* st = resp.error().As<err::ErrorStatus>()) {
      got = "status " + std::to_string(st->status());
    } else {
      got = resp.error().Text();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.Counts(), c.counts);
    // Every attempt carried the whole body.
    for (const auto& f : s.fakes) {
      if (!f) continue;
      for (const auto& r : f->RequestsTo(kPath)) EXPECT_EQ(r.body, "{\"name\":\"x\",\"count\":1}");
    }
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
}

TEST(DirectorRequest, HeadersOnTheWire) {
  FakeControl f;
  f.On(kPath, Reply::Envelope(0, "", "{}"));
  InitCtrlArgs(Url("http://service.test/"), {std::make_shared<ToServer>(f.Addr())});
  // An unset locale is sent as en-US, but an empty one that was stored goes out as an empty
  // header. In the last case both cookies are stored and neither is sent, because the caller did
  // not ask for them.
  struct Case {
    const char* label;
    bool user, device;
    std::optional<std::string> locale;
    bool need_cookie;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"NothingStored", false, false, std::nullopt, true, {{"Content-Type", "application/json"}, {"Locale", "en-US"}}},
      {"DeviceOnly",
       false,
       true,
       "zh_CN",
       true,
       {{"Content-Type", "application/json"}, {"Cookie_device_c", "dc"}, {"Locale", "zh_CN"}}},
      {"Both",
       true,
       true,
       "en_US",
       true,
       {{"Content-Type", "application/json"}, {"Cookie_device_c", "dc"}, {"Cookie_user_c", "uc"}, {"Locale", "en_US"}}},
      {"NotAsked", true, true, "", false, {{"Content-Type", "application/json"}, {"Locale", ""}}},
  };
  // One fake serves the whole table and keeps its records, so the count must grow by one per case
  // and the newest request is the last.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetStore();
    auto& db = clientdb::GetClientDB();
    if (c.user) {
      path::RegUser u;
      u.CtrlCookie = "uc";
      db.SaveUser(u);
    }
    if (c.device) {
      path::RegDevice d;
      d.CtrlCookie = "dc";
      db.SaveDevice(d);
    }
    if (c.locale) db.SetLocale(*c.locale);
    fixtures::LogCapture log;
    auto resp = DirectorRequest(kPath, nullptr, c.need_cookie);
    ASSERT_TRUE(resp) << resp.error().Text();
    // The body is not read here, so it is closed by hand.
    resp->body->Close();
    auto reqs = f.RequestsTo(kPath);
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& r = reqs.back();
    std::vector<std::pair<std::string, std::string>> got;
    // Every header but these two has to match, in order, so an unexpected extra header fails the
    // case.
    for (const auto& [k, v] : r.header) {
      if (k != "Host" && k != "Content-Length") got.emplace_back(k, v);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.method, "POST");
    // A null argument is still sent as a JSON body, the word null.
    EXPECT_EQ(r.body, "null");
    // The closing quote is part of the search text: a bare uc would also match inside a word such
    // as success.
    EXPECT_FALSE(log.Contains("uc\""));
    EXPECT_FALSE(log.Contains("dc\""));
  }
}

TEST(DirectorRequest, PathReplacesTheBasePathOnly) {
  ResetStore();
  FakeControl f;
  f.On(kPath, Reply::Envelope(0, "", "{}"));
  InitCtrlArgs(Url("http://service.test:8080/some/base?k=v"), {std::make_shared<ToServer>(f.Addr())});
  auto resp = DirectorRequest(kPath, nullptr, false);
  ASSERT_TRUE(resp) << resp.error().Text();
  resp->body->Close();
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Of the base URL only the path /some/base is replaced. The query stays on the target and the
  // port stays in the host.
  EXPECT_EQ(reqs[0].target, "/director/plan/list?k=v");
  EXPECT_EQ(reqs[0].host, "service.test:8080");
}

// Both decodings over both readings, for each kind of reply.
TEST(ReplyDecoding, EnvelopeTable) {
  // Four columns for two choices. Standard decoding turns failures into local error keys, while
  // pass-through keeps the status or JSON error. Streaming stops after the first value, so
  // "twovalues" succeeds with an empty record, whereas reading the whole body finds the data after
  // it and fails.
  struct Case {
    const char* scenario;
    const char* standard_stream;
    const char* standard_whole;
    const char* pass_stream;
    const char* pass_whole;
  } cases[] = {
      {"ok:{\"name\":\"n\",\"count\":2}", "n/2", "n/2", "n/2", "n/2"},
      {"nulldata", "I_ERR_REP_FAILED", "I_ERR_REP_FAILED", "server 0:", "server 0:"},
      {"nodata", "/0", "/0", "/0", "/0"},
      {"code:1003", "server 1003:code 1003", "server 1003:code 1003", "server 1003:code 1003",
       "server 1003:code 1003"},
      {"twovalues", "/0", "I_ERR_REP_FAILED", "/0", "json: invalid data after top-level value"},
      {"notjson", "I_ERR_REP_FAILED", "I_ERR_REP_FAILED", "json: invalid syntax", "json: invalid syntax"},
      {"status:404", "I_ERR_REQ_FAILED", "I_ERR_REQ_FAILED", "status 404", "status 404"},
      {"ok:{\"count\":\"text\"}", "I_ERR_REP_FAILED", "I_ERR_REP_FAILED", "json:", "json:"},
  };
  ResetStore();
  FakeControl f;
  InitCtrlArgs(Url("http://service.test/"), {std::make_shared<ToServer>(f.Addr())});
  // Success gives name/count, so a record left at its defaults reads "/0". The error kinds are
  // told apart by type, and anything else falls through to its plain text.
  auto describe = [](const Result<Named>& r) -> std::string {
    if (r) return r->Name + "/" + std::to_string(r->Count);
    if (auto* s = r.error().As<err::ServerRespError>()) return "server " + std::to_string(s->Code) + ":" + s->Msg;
    if (auto* s = r.error().As<err::ErrorStatus>()) return "status " + std::to_string(s->status());
    if (auto* l = r.error().As<err::LocalError>()) return l->key();
    return r.error().Text();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    f.On(kPath, *fixtures::ParseScenario(c.scenario));
    // A decoding consumes the response it is given, so each of the four needs a request of its
    // own.
    auto call = [&] { return DirectorRequest(kPath, nullptr, false); };
    EXPECT_EQ(describe(StandardDecoding<Named>(call())), c.standard_stream);
    EXPECT_EQ(describe(StandardDecoding<Named>(call(), Reading::kWholeBody)), c.standard_whole);
    auto ps = describe(PassThroughDecoding<Named>(call()));
    auto pw = describe(PassThroughDecoding<Named>(call(), Reading::kWholeBody));
    // The pass-through columns hold only the start of the text: "json:" stands for any JSON error.
    // The standard columns are compared in full.
    EXPECT_EQ(ps.substr(0, std::string(c.pass_stream).size()), c.pass_stream) << ps;
    EXPECT_EQ(pw.substr(0, std::string(c.pass_whole).size()), c.pass_whole) << pw;
  }
}

// A reply body is held to kMaxReplyBody in both readings: at the cap it
// decodes, one byte more fails before it is decoded.
TEST(ReplyDecoding, BodyOverTheCapFails) {
  ResetStore();
  FakeControl f;
  InitCtrlArgs(Url("http://service.test/"), {std::make_shared<ToServer>(f.Addr())});
  // The filler goes into msg, so the body stays a valid envelope at any size. Head and tail take
  // 17 and 32 bytes, so at the cap of 16777216 the filler is 16777167 bytes long.
  const std::string head = "{\"code\":0,\"msg\":\"", tail = "\",\"data\":{\"name\":\"n\",\"count\":2}}";
  for (size_t size : {kMaxReplyBody, kMaxReplyBody + 1}) {
    SCOPED_TRACE(size);
    f.On(kPath, Reply::Raw(head + std::string(size - head.size() - tail.size(), 'a') + tail, "application/json"));
    for (Reading reading : {Reading::kStreaming, Reading::kWholeBody}) {
      auto r = PassThroughDecoding<Named>(DirectorRequest(kPath, nullptr, false), reading);
      if (size == kMaxReplyBody) {
        // The error text is evaluated only if the check fails, so it is not asked of a successful
        // result.
        EXPECT_TRUE(r.has_value()) << r.error().Text();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), "reply body larger than 16777216 bytes");
      }
    }
  }
}

// The fronted path end to end: HTTPS to the front, Host of the service.
TEST(DirectorRequest, OverMeekRoundTripper) {
  ResetStore();
  fixtures::FakeControlOptions o;
  // The certificate is issued for localhost while the service is called service.test, so the name
  // in the TLS handshake and the one in the Host header have to differ, as they do in fronting.
  o.https = true;
  o.cert_names = {"localhost"};
  o.service_host = "service.test";
  FakeControl front(o);
  front.On(kPath, Reply::Envelope(0, "", "{\"name\":\"fronted\"}"));
  // The client trusts only the test CA that signed the front's certificate.
  auto roots = *net::CertPool::FromPem(fixtures::SharedTestCa().cert_pem());
  auto rt = meek::NewMeekRoundTripper(Url(front.BaseUrl()), "service.test", roots);
  InitCtrlArgs(Url("https://service.test/"), {rt});
  // Two rounds are needed to see whether the second request reuses the first one's connection.
  for (int i = 0; i < 2; ++i) {
    auto named = StandardDecoding<Named>(DirectorRequest(kPath, nullptr, false));
    ASSERT_TRUE(named) << named.error().Text();
    EXPECT_EQ(named->Name, "fronted");
  }
  // A streamed reply read to its first value still frees the connection.
  EXPECT_EQ(front.Connections(), 1);
}

}  // namespace
}  // namespace qv::ctrl
