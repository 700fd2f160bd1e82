/*
 * Turns the service's notices into the rows the pages show, and answers the routes that list them,
 * ask whether to pop them up, and report a closed pop-up. Both routes that return notices go
 * through CurrentNotices, which converts for the current locale; when it has none to give because
 * the call failed, they send the coded reply 3000 instead of an empty list. Closing the notice
 * pane sets has_popup_notices_ui_, after which the pop-up route no longer asks for notices, while
 * the listing route still does.
 */
#include "client/quendarvale/webui_notice.h"

#include "base/log.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_client.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/bulletin/bulletin.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

namespace {

// The result code whose prepared reply says that the notices could not be
// had.
constexpr int64_t kNoticesFailed = 3000;

// Year-month-day hours:minutes:seconds of the time as the service wrote it.
std::string NoticeDate(const json::Rfc3339Time& t) {
  std::string text = t.Format();
  size_t sep = text.find('T');
  if (sep == std::string::npos) return text;
  text[sep] = ' ';
  // Eight characters of time follow the separator, so "2024-05-06T07:08:09.5+08:00", with the
  // separator at 10, is cut to 19 characters: "2024-05-06 07:08:09". Fraction and offset are
  // dropped without converting the time.
  return text.substr(0, sep + 9);
}

// The notices, or none when the service could not give them (logged).
std::optional<std::vector<BulletinHelper>> CurrentNotices() {
  auto list = ctrl::DirectorBulletinLists();
  if (!list) {
    log::Error("cannot get notices", {{"err", list.error()}});
    return std::nullopt;
  }
  // A null list is a success without notices; it must stay distinct from none, which the routes
  // answer as a failure.
  if (!*list) return std::vector<BulletinHelper>{};
  return ConvertBulletins(**list, translate::CurrentLocale());
}

}  // namespace

std::vector<BulletinHelper> ConvertBulletins(const std::vector<path::Bulletin>& bulletins, std::string_view locale) {
  const bool english = locale == "en_US";
  std::vector<BulletinHelper> out;
  out.reserve(bulletins.size());
  for (const auto& b : bulletins) {
    out.push_back({english ? b.TitleEn : b.Title, english ? b.ContentEn : b.Content,
                   IsWebAddress(b.Link) ? b.Link : "", NoticeDate(b.CreatedAt)});
  }
  return out;
}

void webUI::notices(http::ResponseWriter& w, http::ServerRequest& r) {
  auto list = CurrentNotices();
  if (!list) return (void)response::WriteJsonResponseWithCode(r, w, kNoticesFailed);
  replyEnvelope(r, w, 0, "", std::move(list));
}

void webUI::need_popup_notices(http::ResponseWriter& w, http::ServerRequest& r) {
  NeedNoticesPopup reply;
  // Once the pop-up was closed, the reply keeps its defaults, need_popup false and no notices, and
  // no failure can arise.
  if (!has_popup_notices_ui_) {
    auto list = CurrentNotices();
    if (!list) return (void)response::WriteJsonResponseWithCode(r, w, kNoticesFailed);
    if (!list->empty()) {
      reply.need_popup = true;
      reply.notices = std::move(list);
    }
  }
  replyEnvelope(r, w, 0, "", std::optional(std::move(reply)));
}

void webUI::box_close(http::ResponseWriter& w, http::ServerRequest& r) {
  auto body = ReadRequestBody(r);
  if (!body) return replyMalformed(w);
  boxReq req;
  if (json::Decode(*body, req)) return replyMalformed(w);
  const std::string& cls = req.BoxClassName;
  // The notice and pac classes must match exactly, while the other two may stand anywhere in the
  // class text, so "box renew-pane-cls" counts too. An unknown class changes nothing and still
  // gets code 0.
  if (cls == "notice-pane-cls") {
    has_popup_notices_ui_ = true;
  } else if (cls.find("renew-pane-cls") != std::string::npos) {
    has_popup_renew_ui_ = true;
  } else if (cls == "pac-pane-cls") {
    if (client_) client_->ClearPacTip();
  } else if (cls.find("paid_notification_cls") != std::string::npos) {
    showPaidTip_ = false;
    paid_ = false;
  }
  (void)response::WriteJsonResponseWithCode(r, w, 0);
}

}  // namespace qv::quendarvale
