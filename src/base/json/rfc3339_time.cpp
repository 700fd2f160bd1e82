/*
 * Converts between RFC 3339 texts and an instant held as UTC seconds counted from year 1,
 * nanoseconds and a display offset. Parse reads fixed columns, subtracts the offset and goes
 * through FromUnix, as Now does, so nanoseconds are normalised in one place. Format and Year add
 * the offset back and split off whole days, from which CivilFromDays finds the date. Floor
 * division keeps that split right for times before 1970.
 */
#include "base/json/rfc3339_time.h"

#include <chrono>
#include <ctime>

namespace qv::json {

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day comes last; January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking the leap days out of doe lets a plain division by 365 give the year: 135080 - 92 + 3 =
  // 134991, which gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool Leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Digits s[i, i+n) as a number within [lo, hi], or -1.
int Num(std::string_view s, size_t i, size_t n, int lo, int hi) {
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v < lo || v > hi ? -1 : v;
}

// Rounds down where C++ division rounds toward zero: second -1 falls on day -1, leaving 86399
// seconds into that day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void Append(std::string& out, int64_t v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
  out += d;
}

}  // namespace

Rfc3339Time Rfc3339Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // Second 5 with -1 ns becomes second 4 with 999999999 ns. Before and Equal rely on nsec_ staying
  // within 0 to 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Rfc3339Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Rfc3339Time Rfc3339Time::Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(FloorDiv(ns, 1000000000));
  std::tm local{};
  localtime_r(&secs, &local);
  return FromUnix(secs, static_cast<int32_t>(ns - static_cast<int64_t>(secs) * 1000000000),
                  static_cast<int32_t>(local.tm_gmtoff));
}

Result<Rfc3339Time> Rfc3339Time::Parse(std::string_view s) {
  auto bad = [] { return Fail(Error::New("invalid RFC 3339 time")); };
  if (s.size() < 20) return bad();
  int year = Num(s, 0, 4, 0, 9999);
  int month = Num(s, 5, 2, 1, 12);
  int hour = Num(s, 11, 2, 0, 23);
  int min = Num(s, 14, 2, 0, 59);
  int sec = Num(s, 17, 2, 0, 59);
  if (year < 0 || month < 0 || hour < 0 || min < 0 || sec < 0) return bad();
  // DaysIn indexes its table by month, so the day is read only after the month has passed its
  // range check.
  int day = Num(s, 8, 2, 1, static_cast<int>(DaysIn(month, year)));
  if (day < 0 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  size_t i = 19;
  int32_t nsec = 0;
  // A dot with no digit after it stays in the zone text and is refused there.
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    int digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are dropped, not rounded; a shorter fraction is scaled up below, so
      // .5 becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nsec *= 10;
  }
  std::string_view zone = s.substr(i);
  int32_t offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad();
    int oh = Num(zone, 1, 2, 0, 23);
    int om = Num(zone, 4, 2, 0, 59);
    if (oh < 0 || om < 0) return bad();
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  return FromUnix(local - offset, nsec, offset);
}

int64_t Rfc3339Time::Unix() const { return sec_ - kUnixToInternal; }

int Rfc3339Time::Year() const {
  return static_cast<int>(CivilFromDays(FloorDiv(Unix() + offset_, 86400)).year);
}

bool Rfc3339Time::Formattable() const {
  int y = Year();
  return y >= 0 && y <= 9999;
}

std::string Rfc3339Time::Format() const {
  int64_t local = Unix() + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  Append(out, c.year, 4);
  out.push_back('-');
  Append(out, c.month, 2);
  out.push_back('-');
  Append(out, c.day, 2);
  out.push_back('T');
  Append(out, rem / 3600, 2);
  out.push_back(':');
  Append(out, rem / 60 % 60, 2);
  out.push_back(':');
  Append(out, rem % 60, 2);
  if (nsec_ != 0) {
    std::string frac;
    // Padding to nine digits before trimming keeps the leading zeros: 5000000 gives .005. As nsec_
    // is not zero here, the trimming stops at a digit.
    Append(frac, nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int32_t a = offset_ < 0 ? -offset_ : offset_;
    out.push_back(offset_ < 0 ? '-' : '+');
    Append(out, a / 3600, 2);
    out.push_back(':');
    Append(out, a / 60 % 60, 2);
  }
  return out;
}

}  // namespace qv::json
