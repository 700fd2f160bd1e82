#include "common/ctrl/update/update.h"

#include "base/log.h"
#include "common/ctrl/director/director.h"

namespace qv::ctrl {

namespace {

// The whole body as it came (up to a failure on the way, at most
// kMaxReplyBody), logged, then decoded as exactly one JSON value. The body
// is closed.
template <class T>
Result<response::JsonResponse<T>> ReadLoggedReply(http::Response& resp) {
  auto text = ReadWholeReply(*resp.body);
  resp.body->Close();
  if (!text) return Fail(text.error());
  // The service's text goes in a field, where it cannot pass for lines of
  // our own.
  log::Debug("ctrl reply", {{"body", *text}});
  response::JsonResponse<T> env;
  env.Data.emplace();
  if (auto e = json::Decode(*text, env)) return Fail(e);
  return env;
}

}  // namespace

std::optional<path::LatestVersionReply> CheckUpdate(std::string_view os) {
  path::LatestVersionRequest req{std::string(os), "amd64"};
  log::Debug("ctrl::CheckUpdate", {log::Field::Raw("request", EncodeRequestBody(req))});
  auto resp = DirectorRequest("/director/latest_version", req, false);
  if (!resp) return std::nullopt;
  auto env = ReadLoggedReply<path::LatestVersionReply>(*resp);
  if (!env || env->Code != 0 || !env->Data) return std::nullopt;
  return std::move(env->Data);
}

DomainUpdate CheckPacDomainUpdate(int32_t version) {
  auto resp = DirectorRequest("/director/latest_domain_version", path::LatestDomainRequest{version}, false);
  if (!resp) return {};
  auto env = ReadLoggedReply<path::LatestDomainReply>(*resp);
  if (!env) return {false, "", env.error()};
  if (env->Code != 0 || !env->Data) return {false, "", err::NewServerRespError(env->Code, env->Msg)};
  return {env->Data->DomainVersionUpdate, std::move(env->Data->DomainFileUrl), {}};
}

Result<std::string> GetLatestQrcodeUrl() {
  auto resp = DirectorRequest("/director/latest_qrcode_url", nullptr, false);
  if (!resp) return Fail(resp.error());
  auto env = ReadLoggedReply<path::LatestQrCodeUrlReply>(*resp);
  if (!env) return Fail(env.error());
  if (env->Code != 0 || !env->Data) return Fail(err::NewServerRespError(env->Code, env->Msg));
  return std::move(env->Data->QrCodeUrl);
}

}  // namespace qv::ctrl
