/*
 * Formats a text whose directives are data, pairing each with a typed value and writing any
 * disagreement into the result. PrintfChecked copies literal text, lets Parse split a directive
 * and FormatOne render it through fmt with a conversion picked from the value's kind. Values are
 * taken left to right by one index. PrintfDirectives uses the same Parse, so it lists the
 * directives as PrintfChecked reads them.
 */
#include "base/printf.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstring>

namespace qv {

namespace {

// Widths and precisions beyond this are refused rather than allocated: a
// table entry must not be able to ask for a gigabyte of blanks.
constexpr int kMaxWidth = 1000;

struct Directive {
  std::string flags;
  // For width and precision, -1 means absent; 0 is a real value, as in "%.0f".
  int width = -1;
  int precision = -1;
  // Set by an oversized precision as well as by an oversized width.
  bool bad_width = false;
  std::string verb;  // one UTF-8 character; empty at the end of the text
  size_t end = 0;    // index just past the directive
};

// Parses the directive whose "%" is at format[pos].
Directive Parse(std::string_view format, size_t pos) {
  Directive s;
  size_t i = pos + 1;
  while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr && format[i] != '\0') s.flags += format[i++];
  auto number = [&](int& out) {
    if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
    int64_t n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Growth stops once n passes the limit, so a long digit run cannot overflow: for "99999" n
      // stays at 9999 while the last digit is still consumed.
      if (n <= kMaxWidth) n = n * 10 + (format[i] - '0');
      ++i;
    }
    if (n > kMaxWidth) s.bad_width = true;
    out = static_cast<int>(n > kMaxWidth ? kMaxWidth : n);
  };
  number(s.width);
  if (i < format.size() && format[i] == '.') {
    ++i;
    // A dot without digits means precision 0, because number leaves its target alone when no digit
    // follows.
    s.precision = 0;
    number(s.precision);
  }
  if (i < format.size()) {
    size_t len = 1;
    auto c = static_cast<unsigned char>(format[i]);
    // The lead byte gives the character's length, so a non-ASCII verb is echoed whole in an error
    // text; the min below keeps a character cut off by the end of the text in bounds.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    len = std::min(len, format.size() - i);
    s.verb = std::string(format.substr(i, len));
    i += len;
  }
  s.end = i;
  return s;
}

// Rebuilds the directive with a conversion chosen by the caller, keeping flags, width and
// precision: "%-6t" becomes "%-6s" for a bool.
std::string ConversionText(const Directive& s, char conv) {
  std::string out = "%" + s.flags;
  if (s.width >= 0) out += std::to_string(s.width);
  if (s.precision >= 0) out += "." + std::to_string(s.precision);
  out += conv;
  return out;
}

// The indexes here, in Plain and in FormatOne follow the order of the alternatives in
// PrintfArg::Value; reordering that variant means changing all three.
const char* TypeName(const PrintfArg::Value& v) {
  switch (v.index()) {
    case 0: return "int";
    case 1: return "uint";
    case 2: return "float64";
    case 3: return "bool";
    default: return "string";
  }
}

std::string Plain(const PrintfArg::Value& v) {
  switch (v.index()) {
    case 0: return std::to_string(std::get<int64_t>(v));
    case 1: return std::to_string(std::get<uint64_t>(v));
    case 2: return fmt::format("{}", std::get<double>(v));
    case 3: return std::get<bool>(v) ? "true" : "false";
    default: return std::get<std::string>(v);
  }
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; other control bytes become hex,
// so 0x1b gives \x1b.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One directive with its value; empty optional-like result means the
// value's kind does not fit the verb.
bool FormatOne(const Directive& s, const PrintfArg::Value& v, std::string& out) {
  const std::string& verb = s.verb;
  const bool is_int = v.index() == 0 || v.index() == 1;
  auto with = [&](char conv, const auto& value) { out += fmt::sprintf(ConversionText(s, conv), value); };
  if (verb == "v") {
    if (v.index() == 0) {
      with('d', std::get<int64_t>(v));
    } else if (v.index() == 1) {
      with('u', std::get<uint64_t>(v));
    } else {
      // Non-integers are turned into text first, so the width pads that text: "%6v" with true
      // gives two blanks and "true".
      with('s', Plain(v));
    }
    return true;
  }
  if (verb == "s" && v.index() == 4) return with('s', std::get<std::string>(v)), true;
  // Quoting comes before padding, so the quotes and escapes count towards the width.
  if (verb == "q" && v.index() == 4) return with('s', Quote(std::get<std::string>(v))), true;
  if (verb == "t" && v.index() == 3) return with('s', Plain(v)), true;
  if (verb.size() == 1 && std::strchr("dxXo", verb[0]) != nullptr && is_int) {
    // An unsigned value switches to 'u', so one above the signed 64-bit range does not print as
    // negative.
    char conv = verb[0] == 'd' && v.index() == 1 ? 'u' : verb[0];
    if (v.index() == 0) {
      with(conv, std::get<int64_t>(v));
    } else {
      with(conv, std::get<uint64_t>(v));
    }
    return true;
  }
  if (verb.size() == 1 && std::strchr("eEfFgG", verb[0]) != nullptr && v.index() == 2) {
    with(verb[0], std::get<double>(v));
    return true;
  }
  return false;
}

}  // namespace

std::string PrintfChecked(std::string_view format, std::span<const PrintfArg> args) {
  std::string out;
  out.reserve(format.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    if (pct + 1 < format.size() && format[pct + 1] == '%') {
      out += '%';
      i = pct + 2;
      continue;
    }
    Directive s = Parse(format, pct);
    i = s.end;
    // The text ended before a verb, as in "%5"; no value is consumed.
    if (s.verb.empty()) {
      out += "%!(NOVERB)";
      continue;
    }
    // The value is not consumed either: "%5000d" with 7 gives "%!(BADWIDTH)%!(EXTRA int=7)".
    if (s.bad_width) {
      out += "%!(BADWIDTH)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!" + s.verb + "(MISSING)";
      continue;
    }
    // The index advances even if the value turns out not to fit, so later directives keep their
    // own values.
    const auto& v = args[next++].value();
    bool done = false;
    try {
      done = FormatOne(s, v, out);
    } catch (const std::exception&) {
      // FormatOne appends only after fmt has returned, so a throw leaves no partial output before
      // the error text.
      done = false;
    }
    if (!done) out += "%!" + s.verb + "(" + TypeName(v) + "=" + Plain(v) + ")";
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(TypeName(args[k].value())) + "=" + Plain(args[k].value());
    }
    out += ")";
  }
  return out;
}

// Skips "%%" just as PrintfChecked does: "%d of %5s, 3%%" gives "%d" and "%5s".
std::vector<std::string> PrintfDirectives(std::string_view format) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = format.find('%', i)) != std::string_view::npos) {
    if (i + 1 < format.size() && format[i + 1] == '%') {
      i += 2;
      continue;
    }
    Directive s = Parse(format, i);
    out.emplace_back(format.substr(i, s.end - i));
    i = s.end;
  }
  return out;
}

}  // namespace qv
