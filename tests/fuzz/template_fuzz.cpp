// The template parser, escaper and executor on arbitrary templates: every
// failure is a template error, and a hostile text in the data never reaches
// the output unescaped, whatever markup surrounds the action that writes it.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "template/template.h"

namespace {

namespace tmpl = qv::tmpl;
using tmpl::Value;

// The raw text that must never come out: drawn once per process, so no
// template can spell it out itself.
const std::string& Marker() {
  static const std::string m = [] {
    std::random_device rd;
    std::string token = "<qv";
    for (int i = 0; i < 16; ++i) token += static_cast<char>('a' + rd() % 26);
    return token + ">";
  }();
  return m;
}

Value Data() {
  Value hostile(Marker() + "'\"&\xff`\\</script>");
  return tmpl::Record{{"A", hostile},
                      {"B", tmpl::Record{{"C", hostile}}},
                      {"L", tmpl::List{hostile, Value(int64_t{3}), Value(true), Value()}},
                      {"M", tmpl::Map{{"k", hostile}, {"n", Value(int64_t{-1})}}},
                      {"N", Value(int64_t{2})}};
}

tmpl::FuncMap Funcs() {
  return {
      {"f", [](std::span<const Value> a) -> qv::Result<Value> { return a.empty() ? Value() : a[0]; }},
      {"g", [](std::span<const Value> a) -> qv::Result<Value> {
         if (a.size() == 1 && a[0].kind() == Value::Kind::kInt && a[0].integer() < 0) {
           return qv::Fail(qv::Error::New("negative"));
         }
         return Value(a.empty() ? "" : a[0].String());
       }},
      {"h", [](std::span<const Value>) -> qv::Result<Value> { return Value::Trusted("<b>bold</b>"); }},
  };
}

// Whether out holds the marker, found through hashes of every window: a
// plain search would hand the fuzzer the marker's bytes to compare with.
bool HoldsMarker(std::string_view out) {
  static const size_t kHash = std::hash<std::string_view>{}(Marker());
  const size_t n = Marker().size();
  for (size_t i = 0; i + n <= out.size(); ++i) {
    if (std::hash<std::string_view>{}(out.substr(i, n)) == kHash && out.substr(i, n) == Marker()) return true;
  }
  return false;
}

// How many times the text names a loop or a call. Each may multiply the work
// of what it holds (a range by up to four rounds over this data, a template
// by its calls), so a few dozen bytes can ask for 4^20 rounds: a template's
// own cost, not a fault of the executor, and the pages' templates are ours.
int Multipliers(std::string_view text) {
  int n = 0;
  for (std::string_view word : {"range", "template", "block"}) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  }
  return n;
}

// Executions are tried only on templates whose work stays small: at most
// 4^5 rounds of a body the size of the input.
constexpr int kMaxMultipliers = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Value kData = Data();
  static const tmpl::FuncMap kFuncs = Funcs();
  qv::fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string text = in.Rest();
  tmpl::Set set("t");
  set.Funcs(kFuncs);
  qv::Error err = set.Parse(text);
  if (err) {
    QV_FUZZ_CHECK(err.Is<tmpl::TemplateError>());
    return 0;
  }
  if (Multipliers(text) > kMaxMultipliers) return 0;
  // The set's own template, or one it defines.
  std::string name = which & 1 && set.Has("x") ? "x" : "t";
  for (int round = 0; round < 2; ++round) {
    std::string out;
    err = set.Execute(out, name, round == 0 ? kData : Value(Marker()));
    QV_FUZZ_CHECK(!err || err.Is<tmpl::TemplateError>());
    QV_FUZZ_CHECK(!HoldsMarker(out));
  }
  return 0;
}
