#include "common/ctrl/director/director.h"

#include <algorithm>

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

Error TooLarge() { return Error::New("reply body larger than " + std::to_string(kMaxReplyBody) + " bytes"); }

// Passes a body's bytes on until more than kMaxReplyBody have come, then
// fails.
class CappedReader : public io::Reader {
 public:
  explicit CappedReader(io::Reader& r) : r_(r) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (left_ == 0) {
      // One byte more tells a body that ends right at the cap from a larger one.
      uint8_t probe;
      auto r = r_.Read({&probe, buf.empty() ? 0u : 1u});
      if (r.n > 0) return {0, TooLarge()};
      return r;
    }
    auto r = r_.Read(buf.first(std::min(buf.size(), left_)));
    left_ -= r.n;
    return r;
  }

 private:
  io::Reader& r_;
  size_t left_ = kMaxReplyBody;
};

}  // namespace

Result<std::string> ReadWholeReply(http::Body& body) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    if (out.size() + r.n > kMaxReplyBody) return Fail(TooLarge());
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

Result<json::Value> ReadReplyValue(http::Response& resp, Reading reading) {
  Result<json::Value> v = Fail(Error());
  if (reading == Reading::kStreaming) {
    CappedReader capped(*resp.body);
    v = json::ReadFirst(capped);
    // A body whose bytes all came with the value ends here without waiting,
    // which lets its connection be used again.
    resp.body->Read({});
  } else {
    auto text = ReadWholeReply(*resp.body);
    v = text ? json::Parse(*text) : Result<json::Value>(Fail(text.error()));
  }
  resp.body->Close();
  return v;
}

}  // namespace qv::ctrl
