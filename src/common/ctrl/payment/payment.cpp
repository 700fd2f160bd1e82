/*
 * Sends the two payment requests and unwraps their replies. Both functions take the same path:
 * DirectorRequest with cookie headers, ReadReply into an envelope, then a move of the data out of
 * it, stopping at the first step that fails.
 */
#include "common/ctrl/payment/payment.h"

#include "common/ctrl/director/director.h"

namespace qv::ctrl {

Result<std::optional<std::vector<path::OrderRecord>>> DirectorPaymentHistory() {
  auto resp = DirectorRequest("/director/payment/history", path::PaymentHistoryRequest{}, true);
  if (!resp) return Fail(resp.error());
  auto env = ReadReply<path::PaymentHistoryReply>(*resp, Reading::kStreaming);
  if (!env) return Fail(env.error());
  if (!env->Data) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  return std::move(env->Data->History);
}

Result<path::PaymentAlipayReply> DirectorStripeAlipay(const path::PaymentAlipayRequest& req) {
  auto resp = DirectorRequest("/director/payment/alipay", req, true);
  if (!resp) return Fail(resp.error());
  auto env = ReadReply<path::PaymentAlipayReply>(*resp, Reading::kStreaming);
  if (!env) return Fail(env.error());
  // The data is dereferenced below, so this test has to come first.
  if (env->Code != 0 || !env->Data) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  return std::move(*env->Data);
}

}  // namespace qv::ctrl
