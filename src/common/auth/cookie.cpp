#include "common/auth/cookie.h"

namespace qv::auth {

std::string Cookie::String() const { return json::Encode(*this).value_or(""); }

}  // namespace qv::auth
