// printf-style formatting of texts that are data (translation tables), not
// code: the text decides the directives, the caller the values, and the two
// may disagree. Every directive takes its value by type, so a mismatch can
// never read memory it should not; it shows up in the result instead, in
// the form Go's fmt gives it, so a broken table entry is visible on screen:
//   a directive without a value   "%!d(MISSING)"
//   a value of the wrong kind     "%!d(string=abc)"
//   values nobody asked for       "%!(EXTRA int=5, string=x)"
//   a lone "%" at the end          "%!(NOVERB)"
//
// Directives: "%" [flags "-+ #0"] [width] ["." precision] verb, with the
// verbs v (any value), s and q (texts), d, x, X, o, b, c (integers), e, f,
// g (numbers), t (flags); "%%" is a per-cent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// One value for a directive.
class PrintfArg {
 public:
  PrintfArg(std::string_view v) : v_(std::string(v)) {}  // NOLINT: values convert implicitly
  PrintfArg(const char* v) : v_(std::string(v ? v : "")) {}  // NOLINT
  PrintfArg(const std::string& v) : v_(v) {}  // NOLINT
  PrintfArg(bool v) : v_(v) {}  // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  PrintfArg(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  PrintfArg(I v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  PrintfArg(double v) : v_(v) {}  // NOLINT

  using Value = std::variant<int64_t, uint64_t, double, bool, std::string>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// The text with its directives replaced by the values, in order.
std::string PrintfChecked(std::string_view format, std::span<const PrintfArg> args);

template <class... Args>
std::string Printf(std::string_view format, const Args&... args) {
  const PrintfArg list[] = {PrintfArg(args)..., PrintfArg(std::string_view())};
  return PrintfChecked(format, std::span<const PrintfArg>(list, sizeof...(Args)));
}

// The directives of a text in order, as written ("%s", "%02d"), without
// "%%"; a lone "%" at the end counts as "%".
std::vector<std::string> PrintfDirectives(std::string_view format);

}  // namespace qv
