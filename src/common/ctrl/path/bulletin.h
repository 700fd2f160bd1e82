// Notice records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace qv::path {

// Defines the notice list's request and reply records, with the tables that tie their fields to
// JSON names. The request has no fields, so it is sent as an empty object, whereas passing nullptr
// would send null.
struct BulletinListRequest {};

// The En fields are the English versions, the others the Chinese.
struct Bulletin {
  uint32_t Id = 0;
  std::string Title;
  std::string TitleEn;
  std::string Content;
  std::string ContentEn;
  std::string Link;
  int8_t BulletinType = 0;
  int8_t Sort = 0;
  int8_t Status = 0;
  json::Rfc3339Time ExpireAt;
  json::Rfc3339Time CreatedAt;
};

// The optional keeps a missing list (none) apart from a list with no notices in it.
struct BulletinListsReply {
  std::optional<std::vector<Bulletin>> Bulletins;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::BulletinListRequest> {
  static constexpr auto kFields = std::make_tuple();
};
template <>
struct json::Fields<path::Bulletin> {
  using T = path::Bulletin;
  // The strings are the names on the wire, so a member may be renamed freely, but a new one takes
  // no part in encoding or decoding until it is listed here.
  static constexpr auto kFields = std::make_tuple(
      F("id", &T::Id), F("title", &T::Title), F("title_en", &T::TitleEn), F("content", &T::Content),
      F("content_en", &T::ContentEn), F("link", &T::Link), F("bulletin_type", &T::BulletinType),
      F("sort", &T::Sort), F("status", &T::Status), F("expire_at", &T::ExpireAt), F("created_at", &T::CreatedAt));
};
template <>
struct json::Fields<path::BulletinListsReply> {
  static constexpr auto kFields = std::make_tuple(F("bulletins", &path::BulletinListsReply::Bulletins));
};
}  // namespace qv
