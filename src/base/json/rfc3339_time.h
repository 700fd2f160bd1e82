// An instant with the zone offset it was given in, written and read as an
// RFC 3339 text with nanoseconds: "2024-05-01T12:30:00.5+08:00".
//
// The zero value is 0001-01-01T00:00:00Z, the text a field that was never set
// is written with. Parse accepts what the system's peers write: four-digit
// year, "T", two-digit fields in range, an optional fraction of any number
// of digits (nanoseconds kept), then "Z" or an offset "+hh:mm"/"-hh:mm".
// Format drops trailing zeros of the fraction (no fraction when it is zero)
// and writes a zero offset as "Z", so a parsed text formats back to itself
// except "+00:00", which becomes "Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::json {

class Rfc3339Time {
 public:
  Rfc3339Time() = default;

  // From seconds and nanoseconds since 1970-01-01T00:00:00Z, shown at the
  // given offset east of UTC.
  static Rfc3339Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  // The current time at the local zone's offset.
  static Rfc3339Time Now();
  // Fails with "invalid RFC 3339 time" (the text itself is never quoted).
  static Result<Rfc3339Time> Parse(std::string_view text);

  std::string Format() const;
  int Year() const;
  // Years 0 to 9999 are the ones an RFC 3339 text can hold.
  bool Formattable() const;

  int64_t Unix() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Comparisons of the instant, whatever the offsets.
  bool Before(const Rfc3339Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Rfc3339Time& o) const { return o.Before(*this); }
  bool Equal(const Rfc3339Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same offset.
  bool operator==(const Rfc3339Time&) const = default;

 private:
  int64_t sec_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace qv::json
