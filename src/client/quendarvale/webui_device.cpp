/*
 * Lists the account's devices, signs out a single one, or signs out by account name and password.
 * A body that does not decode gets the malformed reply, while a failed control call is answered in
 * the envelope with code -1 and a readable message.
 */
#include "client/quendarvale/webui_device.h"

#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_account.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/device/device.h"

namespace qv::quendarvale {

void webUI::deviceList(http::ResponseWriter& w, http::ServerRequest& r) {
  auto rows = ctrl::DeviceList();
  if (!rows) return replyEnvelope(r, w, -1, errorMessage(rows.error()));
  replyData(r, w, std::move(*rows));
}

void webUI::deviceLogout(http::ResponseWriter& w, http::ServerRequest& r) {
  // An empty cookie is refused before the comparison below, where it would match an own row
  // without a cookie and sign this device out.
  auto req = DecodeRequest<deviceLogoutRequest>(r);
  if (!req || req->Cookie.empty()) return replyMalformed(w);
  // This device's own row signs this device's account out, as the sign-out
  // route does.
  if (auto own = ctrl::GetDevice(); own && *own && (*own)->CtrlCookie == req->Cookie) {
    signOut();
    return replyCoded(r, w, 0);
  }
  if (Error err = ctrl::DeviceLogout(req->Name, req->Cookie)) return replyEnvelope(r, w, -1, errorMessage(err));
  replyCoded(r, w, 0);
}

void webUI::deviceLogoutAll(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<deviceLogoutAllReq>(r);
  if (!req) return replyMalformed(w);
  if (Error err = ctrl::DeviceLogoutByUserName(AccountName(req->Country, req->Username), req->Password)) {
    return replyEnvelope(r, w, -1, errorMessage(err));
  }
  replyEnvelope(r, w, 0, "");
}

}  // namespace qv::quendarvale
