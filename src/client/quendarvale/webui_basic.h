// The dashboard's pages: each is a template set built from embedded files,
// the base page, the sidebar and the page's own body, rendered from the
// template named "base".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace qv::quendarvale {

struct webPage {
  std::string name;                // also the template set's name
  std::vector<std::string> parts;  // embedded files, joined in this order
};

// "web/base.html", "web/sidebar.html", path.
std::vector<std::string> withBasePart(std::string_view path);
webPage languagePage();
webPage connectPage();
webPage settingsPage();

// The body of /setlang.
struct langData {
  std::string Locale;  // "en-US", "zh-CN", "en_US", "zh_CN" from the pages
  bool Init = false;   // the browser's language on a first visit
};

}  // namespace qv::quendarvale

template <>
struct qv::json::Fields<qv::quendarvale::langData> {
  using T = qv::quendarvale::langData;
  static constexpr auto kFields = std::make_tuple(F("Locale", &T::Locale), F("Init", &T::Init));
};
