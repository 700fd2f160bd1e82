/*
 * Checks how records become JSON and come back through key tables. A json::Fields specialization
 * pairs keys with member pointers, and Encode and Decode find the members of a record through it.
 * Many decode tests encode the record they got and compare texts, so a wrong encoder shows up
 * there as well. The tables stand between two unnamed namespaces, because a specialization must be
 * declared in a namespace that encloses its template.
 */
#include "base/json/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// The two keys, "status" and "Name", differ in case style, so a nested match that ignores case can
// be tested with "name". The int8_t must be written as a number, not as a character: -1 gives -1
// in the output.
struct Inner {
  int8_t Status = 0;
  std::string Name;
};

struct Outer {
  std::string Text;
  bool Flag = false;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  double D = 0;
  json::Rfc3339Time At;
  Inner In;
  // Unset is written as null, and a null input unsets it again. In, which is not optional, keeps
  // its value on null.
  std::optional<Inner> Ref;
  std::vector<std::string> List;
  // Has three states to keep apart: unset gives null, set but empty gives [], and filled gives its
  // elements.
  std::optional<std::vector<int>> Maybe;
  std::map<std::string, std::string> Map;
  // Holds JSON text rather than a decoded value. Left at its default, it is written as null.
  json::RawValue Raw;
};

// Two keys that differ only in case: the exact one wins, else the first.
struct Cased {
  int Lower = 0;
  int Upper = 0;
};

// Holds both signs of the four integer widths, so that each bound can be tested against its own
// type.
struct Ints {
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
};

}  // namespace

template <>
struct json::Fields<Inner> {
  static constexpr auto kFields = std::make_tuple(F("status", &Inner::Status), F("Name", &Inner::Name));
};
template <>
struct json::Fields<Outer> {
  // The order here is the order of the keys in the output. Moving an entry breaks the texts that
  // the tests compare.
  static constexpr auto kFields = std::make_tuple(
      F("text", &Outer::Text), F("flag", &Outer::Flag), F("i64", &Outer::I64), F("u32", &Outer::U32),
      F("d", &Outer::D), F("at", &Outer::At), F("in", &Outer::In), F("ref", &Outer::Ref), F("list", &Outer::List),
      F("maybe", &Outer::Maybe), F("map", &Outer::Map), F("raw", &Outer::Raw));
};
template <>
struct json::Fields<Cased> {
  // Order matters for input too: "Key" matches neither entry exactly, so it goes to the first one,
  // Lower.
  static constexpr auto kFields = std::make_tuple(F("key", &Cased::Lower), F("KEY", &Cased::Upper));
};
template <>
struct json::Fields<Ints> {
  static constexpr auto kFields =
      std::make_tuple(F("i8", &Ints::I8), F("u8", &Ints::U8), F("i16", &Ints::I16), F("u16", &Ints::U16),
                      F("i32", &Ints::I32), F("u32", &Ints::U32), F("i64", &Ints::I64), F("u64", &Ints::U64));
};
// A type with an empty table is still a record and is written as {}.
template <>
struct json::Fields<std::monostate> {
  static constexpr auto kFields = std::make_tuple();
};

namespace {

// The text of a default Outer. An empty vector is [] and an empty map is {}, while an unset
// optional and an empty raw value are null.
constexpr const char* kFreshOuter =
    R"({"text":"","flag":false,"i64":0,"u32":0,"d":0,"at":"0001-01-01T00:00:00Z","in":{"status":0,"Name":""},)"
    R"("ref":null,"list":[],"maybe":null,"map":{},"raw":null})";

// Encodes a value for a comparison. On failure it records the error and returns an empty text, so
// the caller's comparison fails too instead of reading a result that holds no value.
std::string Enc(const auto& v) {
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s.value_or("");
}

TEST(JsonCodec, WritesEveryFieldInTableOrder) {
  EXPECT_EQ(Enc(Outer{}), kFreshOuter);
  EXPECT_EQ(Enc(std::monostate{}), "{}");

  Outer o;
  o.Text = "<a&b>";
  o.Flag = true;
  o.I64 = -5;
  // Above the int32 maximum of 2147483647, so a detour through a signed 32-bit integer would print
  // a negative number.
  o.U32 = 4000000000u;
  o.D = 0.5;
  // The offset must survive as given. Converting to UTC would print 04:30:00.5Z instead.
  o.At = *json::Rfc3339Time::Parse("2024-05-01T12:30:00.5+08:00");
  o.In = {-1, "n"};
  o.Ref = Inner{2, "r"};
  o.List = {"x", "y"};
  o.Maybe = std::vector<int>{};
  // Inserted as b, a but written as a, b, because std::map iterates in key order. That keeps the
  // output the same from run to run.
  o.Map = {{"b", "2"}, {"a", "1"}};
  // Raw text is not copied through byte for byte: the spaces go away and the "<" inside the string
  // is escaped like in other strings.
  o.Raw.json = R"({ "z" : [1, "<"] })";
  EXPECT_EQ(Enc(o),
            R"({"text":"\u003ca\u0026b\u003e","flag":true,"i64":-5,"u32":4000000000,"d":0.5,)"
            R"("at":"2024-05-01T12:30:00.5+08:00","in":{"status":-1,"Name":"n"},"ref":{"status":2,"Name":"r"},)"
            R"("list":["x","y"],"maybe":[],"map":{"a":"1","b":"2"},"raw":{"z":[1,"\u003c"]}})");
}

TEST(JsonCodec, EncodingFailsOnlyForValuesJsonCannotHold) {
  Outer nan;
  // JSON numbers have no form for NaN, so the encoder has to report an error instead of printing
  // something a parser would refuse.
  nan.D = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::Encode(nan).error().Text(), "json: unsupported value: NaN");
  Outer raw;
  // An unfinished value would break the document around it, so raw text is checked when it is
  // written.
  raw.Raw.json = "{";
  EXPECT_FALSE(json::Encode(raw).has_value());
  Outer year;
  // RFC 3339 has room for just four year digits, so a five-digit year cannot be written.
  year.At = json::Rfc3339Time::FromUnix(300000000000);  // year 11476
  EXPECT_FALSE(json::Encode(year).has_value());
}

// Each case decodes into a record preset with some values, then shows the
// record as JSON, so the table reads as "input -> resulting record".
TEST(JsonCodec, DecodeRules) {
  // Values unlike the defaults let a case tell a field left alone from one that was reset: after
  // null, text still reads "keep", while list turns from ["old"] into [].
  Outer preset;
  preset.Text = "keep";
  preset.I64 = 7;
  preset.List = {"old"};
  preset.Maybe = std::vector<int>{1};
  preset.Map = {{"old", "1"}};
  preset.Ref = Inner{3, "pre"};
  const std::string base = Enc(preset);
  // Builds an expected text by replacing the first match of from in a copy of base. The match must
  // exist: find would otherwise give npos, and replace throws on that. For example, "Name":"pre"
  // hits the record in ref, since the Name in in is empty.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // want is the whole record as JSON, not just the field under test, so a decode that disturbs a
  // neighbouring field fails as well.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"absent keys leave fields", "{}", base},
      {"unknown keys are ignored", R"({"nope":[1,{"x":2}],"other":null})", base},
      {"exact key", R"({"text":"t"})", with(R"("text":"keep")", R"("text":"t")")},
      {"case-insensitive key", R"({"TEXT":"t"})", with(R"("text":"keep")", R"("text":"t")")},
      {"later duplicate in another case wins", R"({"text":"a","Text":"b"})",
       with(R"("text":"keep")", R"("text":"b")")},
      {"null leaves text", R"({"text":null})", base},
      {"null leaves number", R"({"i64":null})", base},
      {"null leaves time", R"({"at":null})", base},
      {"null leaves record", R"({"in":null})", base},
      {"null clears optional record", R"({"ref":null})", with(R"("ref":{"status":3,"Name":"pre"})", R"("ref":null)")},
      {"null empties vector", R"({"list":null})", with(R"("list":["old"])", R"("list":[])")},
      {"null resets optional vector", R"({"maybe":null})", with(R"("maybe":[1])", R"("maybe":null)")},
      {"empty array keeps optional vector set", R"({"maybe":[]})", with(R"("maybe":[1])", R"("maybe":[])")},
      {"array replaces vector", R"({"list":["a","b"]})", with(R"("list":["old"])", R"("list":["a","b"])")},
      {"object adds to map", R"({"map":{"new":"2"}})", with(R"("map":{"old":"1"})", R"("map":{"new":"2","old":"1"})")},
      {"null empties map", R"({"map":null})", with(R"("map":{"old":"1"})", R"("map":{})")},
      {"nested record merges", R"({"ref":{"name":"n"}})", with(R"("Name":"pre")", R"("Name":"n")")},
      {"raw keeps any value compact", R"({"raw": [ 1 , {"a" : "<"} ] })",
       with(R"("raw":null)", R"("raw":[1,{"a":"\u003c"}])")},
      {"raw keeps null", R"({"raw":null})", base},
      {"time with fraction and offset", R"({"at":"2024-02-29T23:59:59.123456789-05:30"})",
       with(R"("at":"0001-01-01T00:00:00Z")", R"("at":"2024-02-29T23:59:59.123456789-05:30")")},
      {"double from integer", R"({"d":3})", with(R"("d":0)", R"("d":3)")},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so what one case changes cannot reach the next.
    Outer o = preset;
    Error e = json::Decode(c.in, o);
    EXPECT_FALSE(e) << c.name << ": " << e.Text();
    EXPECT_EQ(Enc(o), c.want) << c.name;
  }
}

// For {"kEY":1,"KEY":2} the first key has no exact match and sets Lower to 1. The second matches
// exactly and sets Upper to 2, leaving Lower alone.
TEST(JsonCodec, ExactKeyBeforeCaseInsensitiveMatch) {
  struct Case {
    const char* in;
    int lower, upper;
  } cases[] = {
      {R"({"key":1})", 1, 0},
      {R"({"KEY":1})", 0, 1},
      {R"({"Key":1})", 1, 0},  // no exact match: the first field in order
      {R"({"kEY":1,"KEY":2})", 1, 2},
  };
  for (const auto& c : cases) {
    Cased v;
    ASSERT_FALSE(json::Decode(c.in, v)) << c.in;
    EXPECT_EQ(v.Lower, c.lower) << c.in;
    EXPECT_EQ(v.Upper, c.upper) << c.in;
  }
}

// The expected texts fix the error format: a dotted path such as in.status for nested records, but
// just the field name for an element of a list or map. Numbers with a fraction or an exponent are
// refused for integers, even 1e2, which is a whole number.
TEST(JsonCodec, DecodeFailures) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"text":1})", "json: cannot decode number into string (field text)"},
      {R"({"flag":"true"})", "json: cannot decode string into bool (field flag)"},
      {R"({"i64":"1"})", "json: cannot decode string into int64 (field i64)"},
      {R"({"u32":-1})", "json: number out of range for uint32 (field u32)"},
      {R"({"u32":4294967296})", "json: number out of range for uint32 (field u32)"},
      {R"({"i64":1.5})", "json: number out of range for int64 (field i64)"},
      {R"({"i64":1e2})", "json: number out of range for int64 (field i64)"},
      {R"({"i64":9223372036854775808})", "json: number out of range for int64 (field i64)"},
      {R"({"d":1e400})", "json: number out of range for float64 (field d)"},
      {R"({"d":"1"})", "json: cannot decode string into float64 (field d)"},
      {R"({"in":{"status":300}})", "json: number out of range for int8 (field in.status)"},
      {R"({"in":[]})", "json: cannot decode array into object (field in)"},
      {R"({"list":{}})", "json: cannot decode object into array (field list)"},
      {R"({"list":["a",2]})", "json: cannot decode number into string (field list)"},
      {R"({"map":{"k":1}})", "json: cannot decode number into string (field map)"},
      {R"({"at":"2024-05-01 12:30:00Z"})", "json: invalid RFC 3339 time (field at)"},
      {R"({"at":5})", "json: cannot decode number into time (field at)"},
      {R"("secret-cookie")", "json: cannot decode string into object"},
      {R"({"text":"secret-cookie",})", "json: invalid syntax"},
      {R"({"text":"secret-cookie")", "json: unexpected EOF"},
      {"", "json: unexpected EOF"},
      {R"({} {})", "json: invalid data after top-level value"},
  };
  for (const auto& c : cases) {
    Outer o;
    Error e = json::Decode(c.in, o);
    EXPECT_EQ(e.Text(), c.want) << c.in;
    // Some inputs carry a marker word. An error may name types and fields but must not quote the
    // input, which can hold private data.
    EXPECT_EQ(e.Text().find("secret"), std::string::npos);
  }
}

// Both texts list the keys in table order and without spaces, so the encoded record can be
// compared with the input itself. A value that was clipped or wrapped on the way would show as a
// difference.
TEST(JsonCodec, IntegerWidths) {
  const std::string min = R"({"i8":-128,"u8":0,"i16":-32768,"u16":0,"i32":-2147483648,"u32":0,)"
                          R"("i64":-9223372036854775808,"u64":0})";
  const std::string max = R"({"i8":127,"u8":255,"i16":32767,"u16":65535,"i32":2147483647,"u32":4294967295,)"
                          R"("i64":9223372036854775807,"u64":18446744073709551615})";
  for (const auto& text : {min, max}) {
    Ints v;
    ASSERT_FALSE(json::Decode(text, v)) << text;
    EXPECT_EQ(Enc(v), text);
  }
  // Each number lies one past a bound of its type. A plain cast would wrap without notice, turning
  // 128 into -128 for int8_t.
  const char* over[] = {R"({"i8":128})",         R"({"i8":-129})",        R"({"u8":256})",
                        R"({"u8":-1})",          R"({"i16":32768})",      R"({"u16":65536})",
                        R"({"i32":2147483648})", R"({"u32":4294967296})", R"({"i64":-9223372036854775809})",
                        R"({"u64":18446744073709551616})"};
  for (const char* text : over) {
    Ints v;
    EXPECT_TRUE(json::Decode(text, v).Is<json::DecodeError>()) << text;
  }
}

// Three outcomes must stay apart for a caller that reads values in a row: a value, a plain end
// when there is just white space, and an unexpected end when a value was cut off. Text after the
// first value is no error here, unlike with Decode.
TEST(JsonCodec, DecodeFirstTakesTheFirstValue) {
  Inner v;
  EXPECT_FALSE(json::DecodeFirst(R"({"status":1} {"status":2})", v));
  EXPECT_EQ(v.Status, 1);
  EXPECT_TRUE(IsEof(json::DecodeFirst(" \n", v)));
  EXPECT_TRUE(IsUnexpectedEof(json::DecodeFirst(R"({"status":)", v)));
}

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. The
// exponent has a plus sign when positive and no padding zeros: 1e+21 and 1e-7. Negative zero keeps
// its sign.
TEST(JsonCodec, DoubleForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},         {1, "1"},           {0.1, "0.1"},
      {1e20, "100000000000000000000"},           {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {-2.5e-10, "-2.5e-10"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv
