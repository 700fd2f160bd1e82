// What to do after a failed control-service call or tunnel attempt.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::ctrl_err {

// True: go on or try again; false: give up. For the service codes 1000,
// 2010 and 2011 and the status 460 the session is recovered first: the
// device's registration is renewed (the stored device replaced only when a
// device came back) and the user signed in again with version; the outcome
// of both steps is only logged, the answer is true. Any other service code
// gives false; every other error, and none, gives true.
bool ErrorProcess(const Error& err, std::string_view version);

}  // namespace qv::ctrl_err
