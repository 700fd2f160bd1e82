// Plan records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace qv::path {

// Describes the plans on sale. DirectorPlan sends the empty request, has the answer decoded into
// PlanListReply and moves the optional list out to its caller.
struct PlanListRequest {};

// Prices in hundredths of the currency unit; the En fields are English.
struct Plan {
  uint32_t Id = 0;
  std::string NoName;
  std::string NoNameEn;
  std::string Name;
  std::string NameEn;
  // An integer count of hundredths, as is OriPrice: 1999 means 19.99, and an integer division by
  // 100 would leave 19 and lose the rest.
  uint32_t CurPrice = 0;
  uint32_t OriPrice = 0;
  int8_t PlanType = 0;
  uint64_t PlanFlow = 0;
  uint32_t PlanDay = 0;
  std::string Note;
  std::string NoteEn;
  int8_t Hot = 0;  // 1: highlighted
  int8_t Status = 0;
};

struct PlanListReply {
  // May be empty as an optional, which is not the same as a list without plans; DirectorPlan
  // passes either state on.
  std::optional<std::vector<Plan>> Plans;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::PlanListRequest> {
  static constexpr auto kFields = std::make_tuple();
};
template <>
struct json::Fields<path::Plan> {
  using T = path::Plan;
  static constexpr auto kFields = std::make_tuple(
      F("id", &T::Id), F("no_name", &T::NoName), F("no_name_en", &T::NoNameEn), F("name", &T::Name),
      F("name_en", &T::NameEn), F("cur_price", &T::CurPrice), F("ori_price", &T::OriPrice),
      F("plan_type", &T::PlanType), F("plan_flow", &T::PlanFlow), F("plan_day", &T::PlanDay), F("note", &T::Note),
      F("note_en", &T::NoteEn), F("hot", &T::Hot), F("status", &T::Status));
};
template <>
struct json::Fields<path::PlanListReply> {
  static constexpr auto kFields = std::make_tuple(F("plans", &path::PlanListReply::Plans));
};
}  // namespace qv
