/*
 * Supplies the error texts, body reading and plain replies that the route handlers share, and the
 * table of functions that page templates call. A template function draws on the stored user, the
 * client's remaining time and traffic, the translation table or the service's global settings, and
 * has a fallback for when its source gives nothing. The global settings are fetched lazily and
 * shared by the functions of one table, so a page sees one consistent answer. Functions that
 * return markup put it together from strings, so escaping has to happen before the text is joined
 * in.
 */
#include "client/quendarvale/webui_helper.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/http/message.h"
#include "base/printf.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/webui.h"
#include "common/ctrl/payment/payment.h"
#include "common/ctrl/user/session.h"
#include "common/err/err.h"
#include "common/http/response/response.h"
#include "common/utils/client-db/client_db.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

using translate::T;

// The error's type decides the text: a local error is worded for the stored locale, or for en_US
// when that cannot be read; a server reply's message is passed on unchanged; a status error's
// message serves as a translation key. An error of none of these types gets the general unknown
// text.
std::string errorMessage(const Error& err) {
  if (auto* local = err.As<err::LocalError>()) {
    auto stored = clientdb::GetClientDB().GetLocale();
    return local->Message(stored ? *stored : "en_US");
  }
  if (auto* resp = err.As<err::ServerRespError>()) return resp->Msg;
  if (auto* status = err.As<err::ErrorStatus>()) return T(status->Message());
  return T("I_ERR_UNKNOWN");
}

// A request without a body gives an empty string, not an error, so it is the caller's decoding
// that has to reject it. kMaxRequestBody is the limit handed to the reader.
Result<std::string> ReadRequestBody(http::ServerRequest& r) {
  if (!r.body) return std::string();
  return http::ReadAll(*r.body, kMaxRequestBody);
}

// The order matters: headers first, then the status, then the body, since a header set after the
// status would come too late for the response.
void replyText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void replyMalformed(http::ResponseWriter& w) {
  w.Header().set("X-Content-Type-Options", "nosniff");
  replyText(w, 400, "http: request method or response status code does not allow body\n");
}

void replyCoded(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code) {
  (void)response::WriteJsonResponseWithCode(r, w, code);
}

void replyEnvelope(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code, std::string msg) {
  (void)response::WriteJsonResponse(r, w, response::JsonResponse<json::RawValue>{code, std::move(msg), std::nullopt});
}

void replyEmpty(http::ResponseWriter& w) { w.WriteHeader(200); }

// The bytes are labelled as plain text even when they are JSON, so the page has to parse them
// itself.
void replyRaw(http::ResponseWriter& w, std::string_view bytes) { replyText(w, 200, bytes); }

namespace {

using tmpl::Value;
using Args = std::span<const Value>;

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kBytesPerMiB = 1048576;

// One render's global settings: the first function that needs them asks,
// the others of the same render get that answer, reply or none.
class RenderSettings {
 public:
  explicit RenderSettings(webUI& ui) : ui_(ui) {}
  // The reference points into this object, so it is valid only while a holder of the shared
  // RenderSettings is alive.
  const std::optional<path::RemoteConfigReply>& Get() {
    std::call_once(once_, [this] { reply_ = ui_.GetServerGlobalConfig(); });
    return reply_;
  }

 private:
  webUI& ui_;
  std::once_flag once_;
  std::optional<path::RemoteConfigReply> reply_;
};

// A failed read looks the same to callers as having no user, and the error is dropped here.
std::optional<path::RegUser> StoredUser() {
  auto user = clientdb::GetClientDB().GetUser();
  if (!user) return std::nullopt;
  return std::move(*user);
}

// Integers and booleans keep their type so that numeric and boolean verbs in a translation text
// can format them; any other kind is passed as its string form.
PrintfArg ToPrintfArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return PrintfArg(v.integer());
    case Value::Kind::kBool: return PrintfArg(v.boolean());
    default: return PrintfArg(v.String());
  }
}

Error WrongArgs(std::string_view name, std::string_view want, size_t got) {
  return Error::New(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

// A function of no arguments.
template <class F>
tmpl::Function NoArgs(std::string_view name, F f) {
  // A surplus argument fails the call instead of being ignored. The result of f is wrapped in a
  // Value, and an f that already returns a Value keeps its markup flag.
  return [name = std::string(name), f = std::move(f)](Args args) -> Result<Value> {
    if (!args.empty()) return Fail(WrongArgs(name, "0", args.size()));
    return Value(f());
  };
}

// The text goes in as it is, so a caller with text from outside the translations must escape it
// first.
std::string LeadCell(std::string_view text) {
  return "<div class=\"col-lg-2\"><p class=\"lead\">" + std::string(text) + "</p></div>";
}

// Empty items are kept, so positions in two parallel lists stay aligned: " a | b|" gives "a", "b"
// and "", and an empty text gives one empty item.
std::vector<std::string> SplitTrimmed(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t bar = text.find('|', start);
    std::string_view item = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    size_t b = item.find_first_not_of(" \t\r\n\v\f");
    size_t e = item.find_last_not_of(" \t\r\n\v\f");
    out.emplace_back(b == std::string_view::npos ? std::string_view() : item.substr(b, e - b + 1));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

}  // namespace

// Markup built here holds translation texts and built-in lists as they are;
// every other text (the referral code, addresses) is escaped first.
tmpl::FuncMap webUI::helpers() {
  // The functions below share this object and keep it alive after helpers() returns. Many of them
  // also capture this, so the table must not outlive the webUI.
  auto settings = std::make_shared<RenderSettings>(*this);
  // With no client attached both amounts are zero, which the status label shows as expired.
  auto expiration = [this] { return client_ ? client_->getExpiration() : ctrl::UserFlows{}; };
  auto username = [] {
    auto user = StoredUser();
    return user ? user->Username : T("I_UNREGISTERED_USER");
  };

  tmpl::FuncMap f;
  f["h_unescaped"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(WrongArgs("h_unescaped", "1", args.size()));
    // The argument's text is handed on as finished markup, so anything in it that needs escaping
    // must be escaped before this call.
    return Value::Trusted(args[0].String());
  };
  f["h_i18n"] = [](Args args) -> Result<Value> {
    if (args.empty()) return Fail(WrongArgs("h_i18n", "at least 1", 0));
    std::vector<PrintfArg> values;
    // The first argument is the translation key; the rest fill its placeholders in order.
    for (const auto& v : args.subspan(1)) values.push_back(ToPrintfArg(v));
    return Value(translate::TValues(args[0].String(), values));
  };
  f["h_base"] = NoArgs("h_base", [this] { return base_; });
  f["h_version"] = NoArgs("h_version", [] { return std::string(kClientVersion); });
  f["h_status"] = NoArgs("h_status", [expiration] {
    auto [flows, seconds] = expiration();
    // Paid time takes precedence over remaining traffic. Whole days are shown, rounded down:
    // 172799 seconds give 1, and anything under 86400 gives 0.
    if (seconds > 0) {
      return Value::Trusted("<span class=\"label label-warning\">" + T("T_DESC_EXPIRING", seconds / kSecondsPerDay) +
                            "</span>");
    }
    if (flows > 0) {
      return Value::Trusted("<span class=\"label label-warning\">" +
                            T("T_DESC_EXPIRING_FLOWS", flows / kBytesPerMiB) + "</span>");
    }
    return Value::Trusted("<span class=\"label label-danger\">" + T("T_DESC_EXPIRED") + "</span>");
  });
  f["h_isuser"] = NoArgs("h_isuser", [this] { return client_ && client_->isUser(); });
  f["h_username"] = NoArgs("h_username", username);
  f["h_langselector"] = NoArgs("h_langselector", [] { return translate::CurrentLocale(); });
  f["h_purchasehistorytable"] = NoArgs("h_purchasehistorytable", [] {
    auto history = ctrl::DirectorPaymentHistory();
    // A failed, absent or empty history yields no markup at all, so no header stands over an empty
    // table. Otherwise only the header and an empty body are built here, without rows.
    if (!history || !*history || (*history)->empty()) return Value::Trusted("");
    std::string html = "<thead><tr>";
    for (const char* key : {"I_TABLE_PURCHASE_HISTORY_H_WHEN", "I_TABLE_PURCHASE_HISTORY_H_AMOUNT",
                            "I_TABLE_PURCHASE_HISTORY_H_TIME", "I_TABLE_PURCHASE_HISTORY_H_STATUS",
                            "I_TABLE_PURCHASE_HISTORY_H_NOTE"}) {
      html += "<th>" + T(key) + "</th>";
    }
    return Value::Trusted(html + "</tr></thead><tbody></tbody>");
  });
  f["h_accountprofile"] = NoArgs("h_accountprofile", [this, expiration] {
    auto [flows, seconds] = expiration();
    std::string html = "<div class=\"row\">";
    // Unlike the status label, this has no expired case: without paid time the traffic is shown
    // even when it is 0.
    if (seconds > 0) {
      html += LeadCell(T("I_LABEL_CREDIT_LEFT")) + LeadCell(T("I_CREDIT_FORMAT", seconds / kSecondsPerDay));
    } else {
      html += LeadCell(T("I_LABEL_CREDIT_LEFT_FLOWS")) + LeadCell(T("I_CREDIT_FORMAT_FLOWS", flows / kBytesPerMiB));
    }
    html += "</div><div class=\"row\">" + LeadCell(T("I_LABEL_REFERRAL_CODE"));
    if (auto user = StoredUser()) {
      // The code is escaped once and used both in its own cell and inside the translated sentence.
      // Without a stored user the label stands alone.
      std::string code = tmpl::HtmlEscapeString(user->Refcode);
      html += LeadCell(code) + "<div class=\"col-lg-8\"><p class=\"text-muted\">" +
              T("I_DESC_REFERRAL_CODE", code, tmpl::HtmlEscapeString(options_.app_download_url)) + "</p></div>";
    }
    return Value::Trusted(html + "</div>");
  });
  f["h_accountday"] = NoArgs("h_accountday", [expiration] {
    auto [flows, seconds] = expiration();
    if (seconds < 1) return T("I_CREDIT_FORMAT_FLOWS", flows / kBytesPerMiB);
    return T("I_CREDIT_FORMAT", seconds / kSecondsPerDay);
  });
  f["h_accountcode"] = NoArgs("h_accountcode", [] {
    auto user = StoredUser();
    return user ? user->Refcode : std::string(",,");
  });
  f["h_needbind"] = NoArgs("h_needbind", [] {
    auto user = StoredUser();
    return user && user->BindStatus == 0;
  });
  f["h_countryphones"] = NoArgs("h_countryphones", [this] {
    // Any locale other than en_US gets the zh_CN list.
    auto it = countryPhones_.find(translate::CurrentLocale() == "en_US" ? "en_US" : "zh_CN");
    std::string html;
    if (it == countryPhones_.end()) return Value::Trusted(html);
    for (size_t i = 0; i < it->second.size(); ++i) {
      const auto& entry = it->second[i];
      // The first entry is preselected, so the order of the list decides the default country.
      html += "<option value=\"" + entry.Prefix + "\" " + (i == 0 ? "selected" : "") + "> " + entry.Text +
              " </option>";
    }
    return Value::Trusted(html);
  });
  f["h_is_vip"] = NoArgs("h_is_vip", [] {
    // This asks the control layer, not the client as the status label does, and a failed answer
    // counts as not paid.
    auto flows = ctrl::ExpirationUserFlows();
    return flows && flows->seconds > 0;
  });
  f["h_get_qrcode"] = NoArgs("h_get_qrcode", [this] { return base_ + "client/qrcode"; });
  f["h_qrcode_url"] = NoArgs("h_qrcode_url", [this] { return qrcode_url_; });
  // The settings-based functions, each with its value for no settings.
  auto setting = [settings](std::string_view name, auto pick, auto none) {
    return NoArgs(name, [settings, pick, none] {
      const auto& s = settings->Get();
      return s ? Value(pick(*s)) : Value(none);
    });
  };
  using Cfg = path::RemoteConfigReply;
  f["h_get_free_flow"] = setting("h_get_free_flow", [](const Cfg& s) { return s.FreeFlow; }, 0);
  f["h_get_gift_flow"] = setting("h_get_gift_flow", [](const Cfg& s) { return s.GiftFlow; }, 0);
  f["h_get_gift_time"] = setting("h_get_gift_time", [](const Cfg& s) { return s.GiftTime; }, 0);
  f["h_need_resetpasswd"] = NoArgs("h_need_resetpasswd", [] {
    auto user = StoredUser();
    // With no stored user this is false, and for one user it is never true together with
    // h_needbind, which wants status 0. Status 1, for example, gives true here.
    return user && user->BindStatus != 0 && user->BindStatus != 2;
  });
  f["h_get_renew_interval"] = setting("h_get_renew_interval", [](const Cfg& s) { return s.RenewInterval; }, 0);
  f["h_get_free_user_tip_noflow"] = NoArgs("h_get_free_user_tip_noflow", [] { return T("I_FREE_USER_TIP_NOFLOW"); });
  f["h_get_free_user_tip_hasflow"] =
      NoArgs("h_get_free_user_tip_hasflow", [] { return T("I_FREE_USER_TIP_HASFLOW"); });
  f["h_feedback_email"] = setting("h_feedback_email", [](const Cfg& s) { return s.FeedbackEmail; }, "");
  f["h_mobile_version_url"] = setting("h_mobile_version_url", [](const Cfg& s) { return s.MobileDownloadUrl; }, "");
  f["h_zendesk_username"] = NoArgs("h_zendesk_username", [username] { return username() + "_windows_amd64"; });
  f["h_common_problem_link"] = setting("h_common_problem_link", [](const Cfg& s) { return s.CommonProblemUrl; }, "");
  f["h_show_aq"] = setting("h_show_aq", [](const Cfg& s) { return !s.CommonProblemUrl.empty(); }, false);
  // The division rounds down, so a rate of 10240 gives "10" and one of 1000 gives "0". The
  // fallback is already in the divided unit.
  f["h_free_speed"] = setting("h_free_speed", [](const Cfg& s) { return std::to_string(s.FreeRate / 1024); }, "10");
  f["h_pro_speed"] = setting("h_pro_speed", [](const Cfg& s) { return std::to_string(s.ProRate / 1024); }, "1024");
  f["h_tutorial_link"] = setting("h_tutorial_link", [](const Cfg& s) { return s.TutorialLink; }, "");
  f["h_problems"] = NoArgs("h_problems", [] {
    auto names = SplitTrimmed(T("I_PROBLEM_TYPES"));
    auto values = SplitTrimmed(T("I_PROBLEM_CH"));
    std::string html;
    // Names and values are paired by position, and the loop stops at the shorter list, so a
    // translation with a missing item drops the options at the end.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      html += "<option value=\"" + values[i] + "\">" + names[i] + "</option>";
    }
    return Value::Trusted(html);
  });
  f["h_network_slow"] = setting("h_network_slow", [](const Cfg& s) { return s.NetworkVerySlowLink; }, "");
  // Written without setting(), whose fallback would be translated when the table is built and not
  // when the function is called.
  f["h_device_limit_tips"] = NoArgs("h_device_limit_tips", [settings] {
    const auto& s = settings->Get();
    return s ? T("I_DEVICE_LIMIT_TIP", s->LimitDevices) : T("I_DEVICE_LIMIT_TIP");
  });
  f["h_helper_close_seconds"] = setting("h_helper_close_seconds", [](const Cfg& s) { return s.BindDialogTime; }, 10);
  // Settings of this build that only the page head needs: the support-chat
  // widget's script with its account key, and the browser download page.
  f["h_support_chat_src"] = NoArgs("h_support_chat_src", [this] {
    // The key is appended as the first query parameter, so the script address must not already
    // carry a query.
    return options_.support_chat_script + "?key=" + options_.support_chat_key;
  });
  f["h_browser_download_url"] = NoArgs("h_browser_download_url", [this] { return options_.browser_download_url; });
  f["h_helper_device_limit"] = setting("h_helper_device_limit", [](const Cfg& s) { return s.LimitDevices; }, 3);
  return f;
}

std::optional<path::RemoteConfigReply> webUI::GetServerGlobalConfig() { return globalConfig_.Get(); }

}  // namespace qv::quendarvale
