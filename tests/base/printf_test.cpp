/*
 * Checks how Printf turns a format text and typed values into a string, and how PrintfDirectives
 * lists the directives in such a text. Good calls must give the plain result, while a mismatch
 * must leave a marker inside the returned string instead of failing.
 */
#include "base/printf.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PrintfChecked, ValuesFitTheirDirectives) {
  EXPECT_EQ(Printf("%02d:%02d:%02d", 1, 2, 30), "01:02:30");
  EXPECT_EQ(Printf("%s, %s and %s", "a", std::string("b"), std::string_view("c")), "a, b and c");
  EXPECT_EQ(Printf("%d days", 7u), "7 days");
  EXPECT_EQ(Printf("%v|%v|%v|%v", -3, 1.5, true, "x"), "-3|1.5|true|x");
  // Widths pad on the left, so 2.25 at %5.1f becomes "  2.2", and a minus sign pads on the right.
  EXPECT_EQ(Printf("%x %X %5.1f %-4s|", 255, 255, 2.25, "ab"), "ff FF   2.2 ab  |");
  EXPECT_EQ(Printf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Printf("100%% sure, %d", 3), "100% sure, 3");
  EXPECT_EQ(Printf("no directives"), "no directives");
}

// A table whose text and values disagree shows it, in the text, and never
// reads a value as something it is not.
TEST(PrintfChecked, MismatchesAreMarked) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Printf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Printf("%d left", "ten"), "%!d(string=ten) left"},
      {Printf("%s", 5), "%!s(int=5)"},
      {Printf("done", 1, "x"), "done%!(EXTRA int=1, string=x)"},
      {Printf("100%", 1), "100%!(NOVERB)%!(EXTRA int=1)"},
      {Printf("%99999999d", 1), "%!(BADWIDTH)%!(EXTRA int=1)"},
      {Printf("%z", 1), "%!z(int=1)"},
      {Printf("100%稳定", 1), "100%!稳(int=1)定"},
  };
  // A bad directive such as a lone "%" uses up no value, so the 1 is then reported as extra. An
  // unknown verb does use its value, and is read as a whole UTF-8 character, not one byte.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrintfDirectives, ListsWhatATextAsksFor) {
  EXPECT_EQ(PrintfDirectives("%02d:%02d:%02d"), (std::vector<std::string>{"%02d", "%02d", "%02d"}));
  EXPECT_EQ(PrintfDirectives("100%% of %s"), (std::vector<std::string>{"%s"}));
  EXPECT_EQ(PrintfDirectives("plain"), std::vector<std::string>{});
  // A trailing "%" is listed as it stands, while "%%" asks for no value and is left out.
  EXPECT_EQ(PrintfDirectives("end %"), (std::vector<std::string>{"%"}));
}

}  // namespace
}  // namespace qv
