// Byte counts as the dashboard shows them.
#pragma once

#include <cstdint>
#include <string>

namespace qv::bytes {

// Two decimals and a unit of B, KB or MB: a count is divided by 1024 while
// it is greater than 1024 and the unit is below MB, so 1024 stays
// "1024.00B", 1025 becomes "1.00KB", and counts past 1024 MB stay in MB
// ("5120.00MB").
std::string ByteCountToShow(int64_t b);

}  // namespace qv::bytes
