// The JSON decoder on arbitrary text into the control service's records:
// whatever it accepts encodes, and the encoding is a fixed point (decoded
// again and encoded again it gives the same value, and from the second
// encoding on the same text).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/json/codec.h"
#include "common/ctrl/path/bulletin.h"
#include "common/ctrl/path/config.h"
#include "common/ctrl/path/device.h"
#include "common/ctrl/path/payment.h"
#include "common/ctrl/path/plan.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/path/report.h"
#include "common/ctrl/path/update.h"
#include "common/ctrl/path/user.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace path = qv::path;
namespace json = qv::json;

template <class T>
void RoundTrip(std::string_view text, bool first_value) {
  T rec{};
  qv::Error err = first_value ? json::DecodeFirst(text, rec) : json::Decode(text, rec);
  if (err) return;
  auto once = json::Encode(rec);
  QV_FUZZ_CHECK(once.has_value());
  T again{};
  QV_FUZZ_CHECK(!json::Decode(*once, again));
  auto twice = json::Encode(again);
  QV_FUZZ_CHECK(twice.has_value());
  // Bytes that are not UTF-8 are written as \ufffd the first time and as
  // the character itself from then on: the same JSON value, and from the
  // second encoding on the same text.
  QV_FUZZ_CHECK(boost::json::parse(*once) == boost::json::parse(*twice));
  T third{};
  QV_FUZZ_CHECK(!json::Decode(*twice, third));
  auto thrice = json::Encode(third);
  QV_FUZZ_CHECK(thrice.has_value() && *thrice == *twice);
}

template <class... T>
struct Records {
  static void Run(size_t which, std::string_view text, bool first_value) {
    size_t i = 0;
    ((i++ == which % sizeof...(T) ? RoundTrip<T>(text, first_value) : void()), ...);
  }
};

using All = Records<path::BulletinListsReply, path::RemoteConfigReply, path::DeviceAuthReply, path::DeviceListReply,
                    path::RegDevice, path::PaymentHistoryReply, path::PaymentAlipayReply, path::PlanListReply,
                    path::ProxyList, path::ServerListReply, path::WhiteListReply, path::PingReportReply,
                    path::LatestVersionReply, path::LatestDomainReply, path::LatestQrCodeUrlReply, path::AuthReply,
                    path::RegReply, path::ChangePasswordReply, path::UserVerifyReply, path::GetUserInfoReply,
                    path::RegUser>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string text = in.Rest();
  All::Run(which >> 1, text, which & 1);
  return 0;
}
