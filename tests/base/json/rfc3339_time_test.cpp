/*
 * Checks a time type that holds an instant together with a UTC offset. Parsing and formatting must
 * give back the same text, Equal compares instants alone, and the parser takes one strict form.
 */
#include "base/json/rfc3339_time.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

TEST(Rfc3339Time, ZeroValue) {
  Rfc3339Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.Format(), "0001-01-01T00:00:00Z");
  // 719162 days lie between this day and the Unix epoch, times 86400 seconds.
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_EQ(*Rfc3339Time::Parse("0001-01-01T00:00:00Z"), t);
}

// The texts are already in the form that Format writes: Z for a zero offset and no trailing zeros
// in the fraction. Other valid inputs would parse but print differently.
TEST(Rfc3339Time, RoundTrips) {
  const char* texts[] = {
      "2024-05-01T12:30:00.5+08:00", "1970-01-01T00:00:00Z",           "2000-02-29T23:59:59.999999999Z",
      "1999-12-31T23:59:59-00:30",   "0000-01-01T00:00:00Z",           "9999-12-31T23:59:59.000000001+23:59",
      "2024-01-01T00:00:00.12-12:00",
  };
  for (const char* s : texts) {
    auto t = Rfc3339Time::Parse(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(t->Format(), s);
  }
}

TEST(Rfc3339Time, InstantAndOffset) {
  auto a = *Rfc3339Time::Parse("2024-05-01T12:30:00+08:00");
  auto b = *Rfc3339Time::Parse("2024-05-01T04:30:00Z");
  EXPECT_EQ(a.Unix(), 1714537800);
  EXPECT_TRUE(a.Equal(b));
  // The operator compares the offset as well, so two names for one instant are unequal.
  EXPECT_FALSE(a == b);  // offsets differ
  EXPECT_EQ(a.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(Rfc3339Time::Parse("2024-05-01T04:30:00+00:00")->Format(), "2024-05-01T04:30:00Z");
  // Ten fraction digits are accepted, but the tenth is dropped, not rounded.
  EXPECT_EQ(Rfc3339Time::Parse("2024-05-01T04:30:00.1234567891Z")->Nanosecond(), 123456789);
  EXPECT_TRUE(Rfc3339Time::FromUnix(1, 0).After(Rfc3339Time::FromUnix(0, 999999999)));
  // Nanoseconds count forward from the second, also before the epoch: -1 s plus 0.5 s is half a
  // second before midnight.
  EXPECT_EQ(Rfc3339Time::FromUnix(-1, 500000000).Format(), "1969-12-31T23:59:59.5Z");
  // The offset changes how the instant is shown, not the instant: zero seconds at -3600 reads as
  // 23:00 the day before.
  EXPECT_EQ(Rfc3339Time::FromUnix(0, 0, -3600).Format(), "1969-12-31T23:00:00-01:00");
  auto now = Rfc3339Time::Now();
  EXPECT_GT(now.Unix(), 1700000000);
  EXPECT_EQ(Rfc3339Time::Parse(now.Format())->Unix(), now.Unix());
}

// Stricter than RFC 3339 itself, which also permits lowercase t and z and a leap second written as
// 60. Wrong lengths, impossible dates and text around the time are refused with one and the same
// error.
TEST(Rfc3339Time, RejectsOtherForms) {
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01 12:30:00Z",
      "2024-05-01t12:30:00Z",
      "2024-05-01T12:30:00",
      "2024-05-01T12:30:00z",
      "2024-05-01T12:30:00+0800",
      "2024-05-01T12:30:00+24:00",
      "2024-05-01T12:30:00.Z",
      "2024-13-01T12:30:00Z",
      "2023-02-29T12:30:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:30:60Z",
      "24-05-01T12:30:00Z",
      "2024-05-01T12:30:00Z ",
      "+2024-05-01T12:30:00Z",
  };
  for (const char* s : bad) {
    auto t = Rfc3339Time::Parse(s);
    EXPECT_FALSE(t.has_value()) << s;
    if (!t) {
      EXPECT_EQ(t.error().Text(), "invalid RFC 3339 time");
    }
  }
}

}  // namespace
}  // namespace qv::json
