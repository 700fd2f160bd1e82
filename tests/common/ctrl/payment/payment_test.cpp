// test-labels: unit
#include "common/ctrl/payment/payment.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::Reply;

// Runs the payment history call and the Alipay order call against the same canned reply, row by
// row, and compares what each makes of it. History and Order flatten a result to one string, so
// that an error, missing data and a value fit in one table column. The user and device are stored
// before the calls, since the recorded requests are then checked for both cookies as well as for
// their bodies.
constexpr char kHistory[] = "/director/payment/history";
constexpr char kAlipay[] = "/director/payment/alipay";

// Absence is tested on the optional, not on the list: a present but empty list gives "[]", and
// "none" means that no list came at all.
std::string History(const Result<std::optional<std::vector<path::OrderRecord>>>& r) {
  if (!r) return DescribeError(r.error());
  if (!*r) return "none";
  std::string out = "[";
  for (const auto& o : **r) out += o.OrderId + ";";
  return out + "]";
}

std::string Order(const Result<path::PaymentAlipayReply>& r) {
  return r ? "pay at " + r->Url + " via " + r->Provider : DescribeError(r.error());
}

TEST(PaymentCalls, DecodingTable) {
  struct Case {
    Reply reply;
    std::string history;
    std::string order;
  };
  const std::string data = "{\"history\":[{\"provider_order_id\":\"o1\"}],\"url\":\"http://pay.test/o\",\"provider\":\"p\"}";
  // Envelope without a data argument and NoData part ways here: with code 0 the first fails both
  // calls, while the second gives "none" and an order with empty fields.
  const Case cases[] = {
      {Reply::Envelope(0, "", data), "[o1;]", "pay at http://pay.test/o via p"},
      // The history's code is not examined; the order's code is, and its
      // message is not passed on.
      {Reply::Envelope(1000, "not auth", data), "[o1;]", "local I_ERR_REP_FAILED"},
      {Reply::Envelope(3002, "stripe error", data), "[o1;]", "local I_ERR_REP_FAILED"},
      {Reply::Envelope(1000, "not auth"), "local I_ERR_REP_FAILED", "local I_ERR_REP_FAILED"},
      {Reply::NoData(0, ""), "none", "pay at  via "},
      {Reply::NoData(1000, "not auth"), "none", "local I_ERR_REP_FAILED"},
      {Reply::Envelope(0, ""), "local I_ERR_REP_FAILED", "local I_ERR_REP_FAILED"},
      {Reply::Status(404), "status 404", "status 404"},
      {Reply::Raw("<html>"), "json: invalid syntax", "json: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    CtrlEnv env;
    CtrlEnv::StoreUserAndDevice();
    env.service().On(kHistory, c.reply);
    env.service().On(kAlipay, c.reply);
    EXPECT_EQ(History(DirectorPaymentHistory()), c.history);
    EXPECT_EQ(Order(DirectorStripeAlipay({3, "", "partner-x"})), c.order);

    auto h = env.OnlyRequest(kHistory);
    EXPECT_EQ(h.body, "{}");
    EXPECT_EQ(fixtures::CookieHeaders(h), "Cookie_user_c=uc Cookie_device_c=dc");
    auto a = env.OnlyRequest(kAlipay);
    // An empty return_url is still sent, and the partner goes out under the key parnter.
    EXPECT_EQ(a.body, "{\"plan_id\":3,\"return_url\":\"\",\"parnter\":\"partner-x\"}");
    EXPECT_EQ(fixtures::CookieHeaders(a), "Cookie_user_c=uc Cookie_device_c=dc");
  }
}

}  // namespace
}  // namespace qv::ctrl
