/*
 * Trims a phone number and strips one leading country code, with or without a plus sign.
 */
#include "client/common/filter/filter.h"

#include "common/utils/listfile/listfile.h"

namespace qv::filter {

std::string FilterPhoneNumberCountryNum(std::string_view country, std::string_view phone) {
  std::string_view number = listfile::TrimSpace(phone);
  if (country.empty()) return std::string(number);
  // With country "86", both "+8613" and "8613" give "13".
  if (number.starts_with('+') && number.substr(1).starts_with(country)) {
    return std::string(number.substr(1 + country.size()));
  }
  if (number.starts_with(country)) return std::string(number.substr(country.size()));
  return std::string(number);
}

}  // namespace qv::filter
