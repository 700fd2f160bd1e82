/*
 * Renders the dashboard's pages and stores the language the user picks. The page routes pair a
 * page record with its data and pass both to commonHandler, which on each request reads the parts,
 * parses them into a new template set and writes the result. The language route decodes a JSON
 * body instead and updates the translation table before the client database, because the database
 * is given the locale that the table then reports.
 */
#include "client/quendarvale/webui_basic.h"

#include "base/log.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_helper.h"
#include "common/utils/client-db/client_db.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

std::vector<std::string> withBasePart(std::string_view path) {
  return {"web/base.html", "web/sidebar.html", std::string(path)};
}

webPage languagePage() { return {"language", withBasePart("web/language.html")}; }
webPage connectPage() { return {"connect", withBasePart("web/connect.html")}; }
webPage settingsPage() { return {"settings", withBasePart("web/settings.html")}; }

// The parts are parsed as one text, so a single part that cannot be read fails the whole page.
Result<tmpl::Set> webUI::getPageTemplate(const std::string& name, const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto part = tree_.Read(parts[i]);
    if (!part) {
      log::Error("error to get page", {{"err", part.error()}});
      return Fail(part.error());
    }
    if (i > 0) text += "\n";
    text += *part;
  }
  tmpl::Set set(name);
  // helpers() runs anew for each set, so settings looked up for one render are not carried over to
  // the next.
  set.Funcs(helpers());
  if (Error err = set.Parse(text)) return Fail(err);
  return set;
}

// The handler owns its page and data but reaches the webUI through this, so it must not outlive
// that object.
webuiHandler webUI::commonHandler(webPage page, tmpl::Value data) {
  return [this, page = std::move(page), data = std::move(data)](http::ResponseWriter& w, http::ServerRequest& r) {
    auto set = getPageTemplate(page.name, page.parts);
    if (!set) {
      log::Error("error to get template", {{"err", set.error()}});
      replyText(w, 500, "Internal Server Error\n");
      return;
    }
    w.Header().set("Content-Type", "text/html; charset=utf-8");
    // The status goes out before the template runs, so an error during rendering can no longer
    // become a 500 and is only logged.
    w.WriteHeader(200);
    Error err = set->Execute([&w](std::string_view piece) { return w.Write(piece).err; }, "base", data);
    if (err) log::Error("error executing template", {{"err", err}});
  };
}

void webUI::language(http::ResponseWriter& w, http::ServerRequest& r) { commonHandler(languagePage(), {})(w, r); }

void webUI::connectStatus(http::ResponseWriter& w, http::ServerRequest& r) {
  commonHandler(connectPage(), {})(w, r);
}

void webUI::settings(http::ResponseWriter& w, http::ServerRequest& r) {
  clientSettings s = client_ ? client_->getSettings() : clientSettings{};
  commonHandler(settingsPage(), SettingsValue(s))(w, r);
}

void webUI::setlang(http::ResponseWriter& w, http::ServerRequest& r) {
  auto body = ReadRequestBody(r);
  if (!body) {
    log::Error("req.Body error", {{"err", body.error()}});
    return replyMalformed(w);
  }
  langData req;
  if (Error err = json::Decode(*body, req)) {
    log::Error("Unmarshal error", {{"err", err}});
    return replyMalformed(w);
  }
  auto& db = clientdb::GetClientDB();
  // The browser's language never overrides a language the user chose.
  if (auto stored = db.GetLocale(); stored && !stored->empty() && req.Init) return replyEmpty(w);
  // A locale the table refuses leaves the current one, which is stored again.
  (void)translate::SetLocale(req.Locale);
  db.SetLocale(translate::CurrentLocale());
  if (client_) client_->ReloadTitle();
  replyEmpty(w);
}

}  // namespace qv::quendarvale
