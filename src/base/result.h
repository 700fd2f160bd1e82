// Result<T>: a value or the Error that prevented it.
#pragma once

#include <expected>

#include "base/error.h"

namespace qv {

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qv
