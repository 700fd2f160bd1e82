// Payment history and payment orders of the signed-in account.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "common/ctrl/path/payment.h"

namespace qv::ctrl {

// "/director/payment/history", body {}, cookie headers. Request and
// decoding errors unchanged; the code is not examined: data present gives
// its history (a reply without "data" an empty one), null data
// "I_ERR_REP_FAILED".
Result<std::optional<std::vector<path::OrderRecord>>> DirectorPaymentHistory();

// An order ("/director/payment/alipay", cookie headers): the payment page.
// Request and decoding errors unchanged; a code other than 0 or no data
// "I_ERR_REP_FAILED" (the service's message is not passed on).
Result<path::PaymentAlipayReply> DirectorStripeAlipay(const path::PaymentAlipayRequest& req);

}  // namespace qv::ctrl
