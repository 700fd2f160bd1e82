/*
 * Lists the plans on sale and places payment orders for the pages. ConvertPlans picks the texts by
 * locale and sends each price both as a number in hundredths and as a labelled text from
 * getAmountStr. An order is decoded from the request body, needs a stored user, has two of its
 * fields set here, and is answered with an address only if that is a web address.
 */
#include "client/quendarvale/webui_payment.h"

#include <fmt/format.h>

#include "base/log.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_client.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/payment/payment.h"
#include "common/ctrl/plan/plan.h"
#include "common/err/err.h"
#include "common/utils/client-db/client_db.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

namespace {

constexpr char kCurrencyLabel[] = "\u00a5";

}  // namespace

std::string getAmountStr(uint32_t hundredths) {
  float amount = static_cast<float>(hundredths) / 100.0f;
  std::string text = fmt::format("{:.2f}", amount);
  // Only whole amounts are shortened: 1950 stays "19.50", 5 stays "0.05", and 0 becomes "0".
  if (text.ends_with(".00")) text.resize(text.size() - 3);
  return text;
}

std::vector<purchasePlanHelper> ConvertPlans(const std::vector<path::Plan>& plans, std::string_view locale) {
  const bool english = locale == "en_US";
  std::vector<purchasePlanHelper> rows;
  rows.reserve(plans.size());
  for (const auto& p : plans) {
    purchasePlanHelper row;
    row.plan_id = p.Id;
    row.day = p.PlanDay;
    row.price = p.CurPrice;
    row.ori_price = p.OriPrice;
    // Only the value 1 marks a plan as hot; other values count as not hot.
    row.hot = p.Hot == 1;
    row.name = english ? p.NameEn : p.Name;
    row.note = english ? p.NoteEn : p.Note;
    row.no_name = english ? p.NoNameEn : p.NoName;
    row.currencylabel = kCurrencyLabel;
    row.ori_price_str = kCurrencyLabel + getAmountStr(p.OriPrice);
    row.price_str = kCurrencyLabel + getAmountStr(p.CurPrice);
    row.currency = "rmb";
    rows.push_back(std::move(row));
  }
  return rows;
}

void webUI::purchasePlan(http::ResponseWriter& w, http::ServerRequest& r) {
  auto plans = ctrl::DirectorPlan();
  if (!plans) {
    log::Error("error to get payment plan", {{"err", plans.error()}});
    return replyText(w, 500, "Internal Server Error\n");
  }
  // rows stays unset both for a null list and for an empty one, so the page gets the same reply in
  // either case.
  std::optional<std::vector<purchasePlanHelper>> rows;
  if (*plans && !(*plans)->empty()) rows = ConvertPlans(**plans, translate::CurrentLocale());
  replyRaw(w, json::Encode(rows).value_or("null"));
}

void webUI::stripeAlipay(http::ResponseWriter& w, http::ServerRequest& r) {
  auto body = ReadRequestBody(r);
  if (!body) return replyMalformed(w);
  path::PaymentAlipayRequest req;
  if (json::Decode(*body, req)) return replyMalformed(w);
  // Checked before the order is placed, so without a stored user no order call is made.
  if (!clientdb::GetClientDB().GetUser()) {
    return replyEnvelope(r, w, -1, errorMessage(err::LocalError("I_ERR_NEED_LOGIN")));
  }
  // These two fields do not come from the page: whatever the body held for them is cleared or
  // replaced by the dashboard's own option before the order goes out.
  req.ReturnUrl.clear();
  req.Parnter = options_.partner;
  auto order = ctrl::DirectorStripeAlipay(req);
  // box_close clears this again when the pop-up with paid_notification_cls in its class is closed.
  paid_ = true;
  // The page opens the address in a window of its own: nothing but a web
  // page is opened, whatever the reply holds.
  if (order && !IsWebAddress(order->Url)) order = Fail(err::LocalError("I_ERR_REP_FAILED"));
  // A failed order and a refused address both end here, since the check above turns the latter
  // into an error.
  if (!order) return replyEnvelope(r, w, -1, "payment fail: " + order.error().Text());
  replyEnvelope(r, w, 0, "", std::optional(paymentReply{order->Url}));
}

}  // namespace qv::quendarvale
