// Payment records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace qv::path {

// Carries the order history and the start of a payment between this client and the control
// service. DirectorPaymentHistory sends the empty request and returns the list of OrderRecord;
// DirectorStripeAlipay sends PaymentAlipayRequest and returns PaymentAlipayReply. The tables at
// the end fix the JSON keys for both directions.
struct PaymentHistoryRequest {};

struct OrderRecord {
  uint32_t UserId = 0;
  std::string OrderId;  // the payment provider's order number
  uint32_t PlanId = 0;
  int8_t PlanType = 0;
  uint64_t PlanFlow = 0;
  uint32_t PlanDay = 0;
  std::string PayType;
  std::string Provider;
  uint32_t Price = 0;
  std::string Currency;
  int8_t Status = 0;
  std::string Partner;
  json::Rfc3339Time CreatedAt;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

struct PaymentHistoryReply {
  // An empty optional and an empty vector are different states, and DirectorPaymentHistory hands
  // this member on as it is, so callers test the optional before they walk the orders.
  std::optional<std::vector<OrderRecord>> History;
};

// Parnter: the partner code (key and field spelled so).
struct PaymentAlipayRequest {
  uint32_t PlanId = 0;
  std::string ReturnUrl;
  std::string Parnter;
};

struct PaymentAlipayReply {
  std::string Url;
  std::string OrderInfo;
  std::string Provider;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::PaymentHistoryRequest> {
  static constexpr auto kFields = std::make_tuple();
};
template <>
struct json::Fields<path::OrderRecord> {
  using T = path::OrderRecord;
  // The order number's key is "provider_order_id"; the other keys are the member names in snake
  // case.
  static constexpr auto kFields = std::make_tuple(
      F("user_id", &T::UserId), F("provider_order_id", &T::OrderId), F("plan_id", &T::PlanId),
      F("plan_type", &T::PlanType), F("plan_flow", &T::PlanFlow), F("plan_day", &T::PlanDay),
      F("pay_type", &T::PayType), F("provider", &T::Provider), F("price", &T::Price), F("currency", &T::Currency),
      F("status", &T::Status), F("partner", &T::Partner), F("created_at", &T::CreatedAt));
};
template <>
struct json::Fields<path::PaymentHistoryReply> {
  static constexpr auto kFields = std::make_tuple(F("history", &path::PaymentHistoryReply::History));
};
template <>
struct json::Fields<path::PaymentAlipayRequest> {
  using T = path::PaymentAlipayRequest;
  // The literals are the keys of the request body: respelling "parnter" here changes what is sent,
  // while renaming the member alone does not.
  static constexpr auto kFields =
      std::make_tuple(F("plan_id", &T::PlanId), F("return_url", &T::ReturnUrl), F("parnter", &T::Parnter));
};
template <>
struct json::Fields<path::PaymentAlipayReply> {
  using T = path::PaymentAlipayReply;
  static constexpr auto kFields =
      std::make_tuple(F("url", &T::Url), F("order_info", &T::OrderInfo), F("provider", &T::Provider));
};
}  // namespace qv
