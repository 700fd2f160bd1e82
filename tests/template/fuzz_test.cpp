// Random templates and values through the parser, the escaper and the
// executor: nothing may crash (the suite also runs under ASan/UBSan), every
// failure is a template error, and a hostile text never reaches the output
// unescaped, whatever the markup around it.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "template/template.h"

namespace qv::tmpl {
namespace {

// The marker that must never appear raw; no fragment below holds a 'q'.
constexpr std::string_view kMarker = "<q>";

// Glues random pieces of markup, script, style and template actions into one text, parses it, and
// renders a text that parses twice, each time with a fresh random value. The text values carry the
// marker, so a raw marker in an output means that a value got through unescaped. One generator
// drives both the texts and the values, so adding a fragment or a draw changes everything
// generated after it.
const char* const kFragments[] = {
    "<p>", "</p>", "<a href=\"", "<a href=", "\"", "'", ">", "<", "/", "?", "#", "=", " ", "\n", "x",
    "<script>", "</script>", "<style>", "</style>", "<title>", "</title>", "<textarea>", "<!--", "-->",
    " onclick=\"", " style=\"", " title=", " src='", "url(", "/*", "*/", "//", "var v = ", "`", "&amp;",
    "{{.}}", "{{.A}}", "{{.B.C}}", "{{.L}}", "{{.M}}", "{{if .A}}", "{{else}}", "{{else if .B}}", "{{end}}",
    "{{range .L}}", "{{range $i, $v := .M}}", "{{with .B}}", "{{$x := .A}}", "{{$x}}", "{{$}}",
    "{{printf \"%s%d\" .A 3}}", "{{printf \"%v\" .L}}", "{{len .L}}", "{{index .L 1}}", "{{eq .A \"x\"}}",
    "{{template \"t\" .}}", "{{define \"t\"}}", "{{f .A | g}}", "{{h}}", "{{- ", " -}}", "{{/* c */}}", "{{",
    "}}", "(", ")", "|", "{{not (f .A)}}", "{{and .A .B}}", "{{or .Z .A}}", "{{print .A 1 true}}",
};

// Past depth 2 the choice shrinks to the four plain kinds, which ends the recursion: containers
// can stand at depths 0, 1 and 2, and a value made at depth 3 is a leaf.
Value RandomValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 2 ? 4 : 7)) {
    case 0: return Value(std::string(kMarker) + "'\"&\xff");
    // The cast comes before the subtraction because the generator's result is unsigned and would
    // wrap below zero. The range is -100 to 99, so g also meets the negatives it fails on.
    case 1: return Value(static_cast<int64_t>(rng() % 200) - 100);
    case 2: return Value(rng() % 2 == 0);
    case 3: return Value();
    case 4: {
      List l;
      for (unsigned i = rng() % 4; i > 0; --i) l.push_back(RandomValue(rng, depth + 1));
      return l;
    }
    case 5: {
      Map m;
      for (unsigned i = rng() % 4; i > 0; --i) m["k" + std::to_string(i)] = RandomValue(rng, depth + 1);
      return m;
    }
    default:
      return Record{{"A", RandomValue(rng, depth + 1)},
                    {"B", Record{{"C", RandomValue(rng, depth + 1)}}},
                    {"L", List{RandomValue(rng, depth + 1), RandomValue(rng, depth + 1)}},
                    {"M", Map{{"k", RandomValue(rng, depth + 1)}}}};
  }
}

TEST(TemplateFuzz, RandomTemplatesNeverCrashOrLeak) {
  FuncMap funcs = {
      {"f", [](std::span<const Value> a) -> Result<Value> { return a.empty() ? Value() : a[0]; }},
      {"g", [](std::span<const Value> a) -> Result<Value> {
         if (a.size() == 1 && a[0].kind() == Value::Kind::kInt && a[0].integer() < 0) {
           return Fail(Error::New("negative"));
         }
         return Value(a.empty() ? "" : a[0].String());
       }},
      {"h", [](std::span<const Value>) -> Result<Value> { return Value::Trusted("<b>bold</b>"); }},
  };
  // The seed is fixed, so the texts come in the same order on each run; only how far the loop gets
  // before the deadline varies.
  std::mt19937 rng(20261226);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0, executed = 0;
  for (; runs < 50000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string text;
    for (unsigned n = 1 + rng() % 24; n > 0; --n) {
      if (rng() % 50 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += kFragments[rng() % std::size(kFragments)];
      }
    }
    // The set is named as the define and template fragments are, so a generated text can refer to
    // itself.
    Set set("t");
    set.Funcs(funcs);
    Error err = set.Parse(text);
    if (err) {
      ASSERT_TRUE(err.Is<TemplateError>()) << text << "\n" << err.Text();
      continue;
    }
    for (int round = 0; round < 2; ++round) {
      std::string out;
      err = set.Execute(out, "t", RandomValue(rng, 0));
      ASSERT_TRUE(!err || err.Is<TemplateError>()) << text << "\n" << err.Text();
      // Checked after a failed render too: output written before the error must not hold the
      // marker either.
      ASSERT_EQ(out.find(kMarker), std::string::npos) << "template: " << text << "\noutput: " << out;
      // Counts successful renders, at most two per run. After 50000 runs the final check needs
      // more than 2500 of them.
      executed += !err;
    }
  }
  // The generator must reach the executor, not only the parser's errors.
  EXPECT_GT(executed, runs / 20) << runs << " runs";
}

}  // namespace
}  // namespace qv::tmpl
