// test-labels: unit
#include "common/ctrl/update/update.h"

#include <gtest/gtest.h>

#include "common/ctrl/base/base.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::ParseScenario;

// Feeds the same replies to the version check, the domain list check and the QR address call,
// which report failure differently and so have a text helper and a table column each. The later
// tests look at the log: request and reply bodies are written there, line breaks in a reply stay
// escaped, and a body over the size cap is refused before it is logged.
constexpr char kVersion[] = "/director/latest_version";
constexpr char kDomain[] = "/director/latest_domain_version";
constexpr char kQr[] = "/director/latest_qrcode_url";

// There is no error to describe: a failed check gives an empty optional, so "none" covers a failed
// request, a server error and a broken body alike.
std::string Version(const std::optional<path::LatestVersionReply>& r) {
  return r ? "version " + r->Version + (r->Force ? " forced" : "") : "none";
}

std::string Domain(const DomainUpdate& d) {
  return std::string(d.update ? "newer" : "same") + " [" + d.url + "] " + DescribeError(d.err);
}

std::string Qr(const Result<std::string>& r) { return r ? "url " + *r : DescribeError(r.error()); }

// Each call reads the whole body as one JSON value and has its own outcome
// for each kind of reply.
TEST(UpdateCalls, DecodingTable) {
  struct Case {
    std::string scenario;
    std::string version;
    std::string domain;
    std::string qr;
  };
  // The nodata row still counts as a reply, with default fields: "version " rather than "none",
  // and an empty QR address. The domain call reports a bad body but stays silent on a 404 or a
  // closed connection, where the QR call gives an error.
  const Case cases[] = {
      {"ok:{\"force\":true,\"version\":\"2.2.0\",\"domain_version_update\":true,\"domain_file_url\":\"http://"
       "files.test/d\",\"qr_code_url\":\"http://share.test/q\"}",
       "version 2.2.0 forced", "newer [http://files.test/d] none", "url http://share.test/q"},
      {"nodata", "version ", "same [] none", "url "},
      {"nulldata", "none", "same [] server 0 ", "server 0 "},
      {"code:1008", "none", "same [] server 1008 code 1008", "server 1008 code 1008"},
      {"code:2006", "none", "same [] server 2006 code 2006", "server 2006 code 2006"},
      {"twovalues", "none", "same [] json: invalid data after top-level value",
       "json: invalid data after top-level value"},
      {"notjson", "none", "same [] json: invalid syntax", "json: invalid syntax"},
      // A failed request: no newer list and no error, as when none exists.
      {"status:404", "none", "same [] none", "status 404"},
      {"close", "none", "same [] none", "all transport failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    CtrlEnv::StoreUserAndDevice();
    for (const char* p : {kVersion, kDomain, kQr}) env.service().On(p, *ParseScenario(c.scenario));
    EXPECT_EQ(Version(CheckUpdate("windows")), c.version);
    EXPECT_EQ(Domain(CheckPacDomainUpdate(3)), c.domain);
    EXPECT_EQ(Qr(GetLatestQrcodeUrl()), c.qr);
  }
}

TEST(UpdateCalls, RequestsWithoutCookiesAndBodiesLogged) {
  CtrlEnv env;
  CtrlEnv::StoreUserAndDevice();
  // The marker sits in the QR field, yet it must be logged three times, once for each call: the
  // body is logged as received, not just the fields a call uses.
  std::string body = "{\"code\":0,\"msg\":\"\",\"data\":{\"qr_code_url\":\"http://share.test/marker\"}}";
  for (const char* p : {kVersion, kDomain, kQr}) env.service().On(p, fixtures::Reply::Raw(body, "application/json"));
  fixtures::LogCapture logs;
  CheckUpdate("windows");
  CheckPacDomainUpdate(-7);
  GetLatestQrcodeUrl();
  struct Want {
    const char* path;
    const char* body;
  };
  // A negative domain version is sent as given, and the QR call, which takes no argument, sends
  // the JSON value null rather than an empty object.
  for (Want w : {Want{kVersion, "{\"os\":\"windows\",\"arch\":\"amd64\"}"}, Want{kDomain, "{\"domain_version\":-7}"},
                 Want{kQr, "null"}}) {
    auto r = env.OnlyRequest(w.path);
    EXPECT_EQ(r.body, w.body) << w.path;
    EXPECT_EQ(fixtures::CookieHeaders(r), "") << w.path;
  }
  EXPECT_EQ(logs.Count("share.test/marker"), 3);
  // This text is in the request and not in the reply, so the request body is logged too.
  EXPECT_TRUE(logs.Contains("\"arch\":\"amd64\""));
}

// The service's reply is logged as a field: line breaks in it stay inside
// the one line of the entry and cannot forge lines of their own.
TEST(UpdateCalls, ReplyWithLineBreaksIsLoggedOnOneLine) {
  CtrlEnv env;
  // Shaped like a log entry with tab-separated fields, so an unescaped newline before it would let
  // it pass for one.
  std::string forged = "2026-01-01T00:00:00.000Z\tERROR\tforged\t{}";
  // The text after the object also makes the body invalid as one JSON value, so the call fails,
  // yet the body is logged.
  env.service().On(kQr, fixtures::Reply::Raw("{\"code\":0,\r\n\"msg\":\"\"}\n" + forged, "application/json"));
  fixtures::LogCapture logs;
  EXPECT_FALSE(GetLatestQrcodeUrl().has_value());
  int seen = 0;
  for (const auto& line : logs.Lines()) {
    if (line.find("forged") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_NE(line.find("\tctrl reply\t{\"body\": \"{\\\"code\\\":0,\\r\\n"), std::string::npos) << line;
  }
  // A count of zero would mean that the loop had checked nothing.
  EXPECT_EQ(seen, 1);
}

TEST(UpdateCalls, BodyOverTheCapIsRefusedUnlogged) {
  CtrlEnv env;
  // Leading spaces are legal JSON whitespace, so it is the size that refuses this body: with a cap
  // of 16777216 it is 16777219 bytes long.
  env.service().On(kDomain, fixtures::Reply::Raw(std::string(kMaxReplyBody + 1, ' ') + "{}", "application/json"));
  fixtures::LogCapture logs;
  EXPECT_EQ(Domain(CheckPacDomainUpdate(3)), "same [] reply body larger than 16777216 bytes");
  EXPECT_FALSE(logs.Contains("ctrl reply"));
}

}  // namespace
}  // namespace qv::ctrl
