/*
 * Pins down the two ways to parse a text: ParseFirst takes one value and tells where the remainder
 * starts, while Parse accepts nothing but white space after it. The error texts separate input
 * that stops early from input that is wrong.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::json {
namespace {

// rest is an offset into the input, and white space after the value counts as consumed: " {} "
// gives 4, and "{} {}" gives 3, the start of the second value.
TEST(JsonReader, ParseFirstReportsWhatFollows) {
  struct Case {
    std::string in;
    size_t rest;
  } cases[] = {
      {"{}", 2}, {" {} ", 4}, {"{} {}", 3}, {"1 2", 2}, {"123abc", 3}, {"\"x\"y", 3}, {"[1,2]]", 5}, {"7", 1},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->rest, c.rest) << c.in;
  }
}

// The last case opens one bracket more than kMaxDepth and closes none, so the depth error must
// come before the end of the input is noticed.
TEST(JsonReader, StrictParse) {
  EXPECT_TRUE(Parse(" {\"a\":[1,2.5,\"x\",null,true]} \n").has_value());
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "json: unexpected EOF"},
      {"  ", "json: unexpected EOF"},
      {"{\"a\":", "json: unexpected EOF"},
      {"nul", "json: unexpected EOF"},
      {"{} {}", "json: invalid data after top-level value"},
      {"1 2", "json: invalid data after top-level value"},
      {"{\"a\":1,}", "json: invalid syntax"},
      {"// c\n{}", "json: invalid syntax"},
      {"{'a':1}", "json: invalid syntax"},
      {std::string(kMaxDepth + 1, '['), "json: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
  // White space alone is a plain end here, while Parse calls the same situation unexpected.
  EXPECT_TRUE(IsEof(ParseFirst(" \t\r\n").error()));
}

TEST(JsonReader, AcceptsInvalidUtf8InStrings) {
  // The byte 0xff cannot occur in UTF-8. It is passed on unchanged instead of being refused or
  // replaced.
  auto v = Parse("\"a\xff\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "a\xff");
}

}  // namespace
}  // namespace qv::json
