// Classes of network failures.
#pragma once

#include "base/error.h"

namespace qv::err {

// True for the failures that mean the peer cannot be reached: a time-out, a
// failed name look-up inside a network operation, and an operation refused
// (ECONNREFUSED) or timed out (ETIMEDOUT) by the system. False for every
// other error, for errors that do not come from the network layer (an end of
// stream, a plain text) and for no error.
bool IsCaredNetError(const Error& err);

}  // namespace qv::err
