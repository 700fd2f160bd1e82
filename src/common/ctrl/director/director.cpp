#include "common/ctrl/director/director.h"

#include "base/json/reader.h"
#include "common/auth/cookie.h"
#include "common/utils/client-db/client_db.h"

namespace qv::ctrl {

Result<HeaderMap> getDirectorCookie() {
  auto& db = clientdb::GetClientDB();
  auto user = db.GetUser();
  auto device = db.GetDeivce();
  if (!user && !device) return Fail(Error::New("request cookie is nil"));
  std::vector<auth::Cookie> cookies;
  if (user) cookies.push_back({std::string(auth::kUserCookie), user->CtrlCookie});
  if (device) cookies.push_back({std::string(auth::kDeviceCookie), device->CtrlCookie});
  HeaderMap out;
  for (auto& c : cookies) out["cookie_" + c.Type] = std::move(c.Value);
  return out;
}

Result<http::Response> DirectorRequestBody(std::string_view path, std::string body, bool need_cookie) {
  auto args = GetCtrlArgs();
  if (!args) return Fail(Error::New("control-service arguments are not set"));
  http::Url url = args->DirectorCtrlUrl;
  url.set_path(path);
  HeaderMap header;
  if (need_cookie) {
    // Without a stored user or device the request goes without cookies.
    if (auto cookies = getDirectorCookie()) header = std::move(*cookies);
  }
  header["locale"] = clientdb::GetClientDB().GetLocale().value_or("en-US");
  return CtrlRoundTripPostBody(args->DirectorCtrlRT, url.buffer(), std::move(header), std::move(body),
                               args->ResponseTimeout);
}

namespace {

// The body to its end or first failure.
std::string ReadWhatComes(http::Body& body) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

}  // namespace

Result<json::Value> ReadReplyValue(http::Response& resp, Reading reading) {
  Result<json::Value> v = Fail(Error());
  if (reading == Reading::kStreaming) {
    v = json::ReadFirst(*resp.body);
    // A body whose bytes all came with the value ends here without waiting,
    // which lets its connection be used again.
    resp.body->Read({});
  } else {
    v = json::Parse(ReadWhatComes(*resp.body));
  }
  resp.body->Close();
  return v;
}

}  // namespace qv::ctrl
