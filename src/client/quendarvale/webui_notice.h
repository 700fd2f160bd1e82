// The service's notices as the pages show them, the notice pop-up, and the
// notifications that a pop-up was closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "common/ctrl/path/bulletin.h"

namespace qv::quendarvale {

// One notice in the current language.
struct BulletinHelper {
  std::string title;
  std::string content;
  std::string link;  // empty unless an http or https address
  std::string date;  // "2006-01-02 15:04:05" at the offset the service gave
};

// The data of /notices/need_popup: the notices when there are any and the
// user has not closed the pop-up in this process.
struct NeedNoticesPopup {
  bool need_popup = false;
  std::optional<std::vector<BulletinHelper>> notices;
};

// The body of /ui_notify/box_close.
struct boxReq {
  std::string BoxClassName;
  std::string BoxId;  // not used
};

// The notices in the service's order: the English title and content for
// exactly "en_US", the Chinese ones for any other locale.
std::vector<BulletinHelper> ConvertBulletins(const std::vector<path::Bulletin>& bulletins, std::string_view locale);

}  // namespace qv::quendarvale

template <>
struct qv::json::Fields<qv::quendarvale::BulletinHelper> {
  using T = qv::quendarvale::BulletinHelper;
  static constexpr auto kFields =
      std::make_tuple(F("title", &T::title), F("content", &T::content), F("link", &T::link), F("date", &T::date));
};

template <>
struct qv::json::Fields<qv::quendarvale::NeedNoticesPopup> {
  using T = qv::quendarvale::NeedNoticesPopup;
  static constexpr auto kFields = std::make_tuple(F("need_popup", &T::need_popup), F("notices", &T::notices));
};

template <>
struct qv::json::Fields<qv::quendarvale::boxReq> {
  using T = qv::quendarvale::boxReq;
  static constexpr auto kFields = std::make_tuple(F("ui_box_class", &T::BoxClassName), F("ui_box_id", &T::BoxId));
};
