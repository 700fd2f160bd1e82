// The plans on sale as the pages list them, and payment orders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "common/ctrl/path/plan.h"

namespace qv::quendarvale {

// One row of /payment/plan; prices in hundredths of a yuan.
struct purchasePlanHelper {
  uint32_t plan_id = 0;
  std::string name;
  std::string no_name;
  uint32_t ori_price = 0;
  uint32_t price = 0;
  uint32_t day = 0;
  std::string currency;       // "rmb"
  std::string currencylabel;  // "¥"
  std::string note;
  bool hot = false;
  std::string ori_price_str;  // "¥39.90"
  std::string price_str;      // "¥20"
};

// The data of a payment order: the page that takes the payment.
struct paymentReply {
  std::string redirect;
};

// An amount in hundredths as a single-precision value with two decimals,
// less a ".00" ending: 1990 gives "19.90", 2000 "20", 1999 "19.99".
std::string getAmountStr(uint32_t hundredths);

// The rows in the service's order: the English names and notes for exactly
// "en_US", the Chinese ones for any other locale.
std::vector<purchasePlanHelper> ConvertPlans(const std::vector<path::Plan>& plans, std::string_view locale);

}  // namespace qv::quendarvale

template <>
struct qv::json::Fields<qv::quendarvale::purchasePlanHelper> {
  using T = qv::quendarvale::purchasePlanHelper;
  static constexpr auto kFields = std::make_tuple(
      F("plan_id", &T::plan_id), F("name", &T::name), F("no_name", &T::no_name), F("ori_price", &T::ori_price),
      F("price", &T::price), F("day", &T::day), F("currency", &T::currency),
      F("currencylabel", &T::currencylabel), F("note", &T::note), F("hot", &T::hot),
      F("ori_price_str", &T::ori_price_str), F("price_str", &T::price_str));
};

template <>
struct qv::json::Fields<qv::quendarvale::paymentReply> {
  using T = qv::quendarvale::paymentReply;
  static constexpr auto kFields = std::make_tuple(F("redirect", &T::redirect));
};
