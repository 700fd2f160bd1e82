// Normalising of the phone numbers the dashboard's forms send.
#pragma once

#include <string>
#include <string_view>

namespace qv::filter {

// The phone number trimmed of white space, less a leading "+" and country
// code, or a leading country code without "+". Unchanged beyond the trim
// when country is empty or the number does not begin with it.
std::string FilterPhoneNumberCountryNum(std::string_view country, std::string_view phone);

}  // namespace qv::filter
