// The escapers that actions' values pass through, one per place in a page.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json/writer.h"
#include "template/context.h"
#include "template/tree.h"

namespace qv::tmpl::internal {
namespace {

// What replaces a value that cannot be made safe where it stands: inert
// text that shows in the page (and in a URL, a harmless fragment).
constexpr std::string_view kInert = "ZgotmplZ";
constexpr std::string_view kInertUrl = "#ZgotmplZ";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at s[i]; a malformed one counts as one byte
// with cp = -1.
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = -1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 1;
  int32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v < 0xE000)) return 1;
  cp = v;
  return n;
}

// HTML text and attribute values: markup characters as character
// references, NUL and malformed UTF-8 as U+FFFD. `nospace` adds everything
// that would end an unquoted attribute value.
void HtmlEscape(std::string_view s, bool nospace, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (cp < 0 || cp == 0) {
      out += kReplacement;
      i += n;
      continue;
    }
    const char* rep = nullptr;
    switch (cp) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '+': rep = "&#43;"; break;
      default:
        if (nospace) {
          switch (cp) {
            case '\t': rep = "&#9;"; break;
            case '\n': rep = "&#10;"; break;
            case '\v': rep = "&#11;"; break;
            case '\f': rep = "&#12;"; break;
            case '\r': rep = "&#13;"; break;
            case ' ': rep = "&#32;"; break;
            case '=': rep = "&#61;"; break;
            case '`': rep = "&#96;"; break;
            default: break;
          }
        }
    }
    if (rep) {
      out += rep;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes what may not stand in a URL. `keep_reserved` leaves the
// URL's structure (and existing escapes) alone: the value is the URL or its
// path; otherwise the value is one query component and is encoded whole.
void UrlEscape(std::string_view s, bool keep_reserved, std::string& out) {
  static constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]%";
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_reserved && kReserved.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
}

// Only web and mail addresses and relative ones may be followed; a scheme
// is whatever precedes the first ':' that comes before any '/'.
bool SafeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "http" || lower == "https" || lower == "mailto";
}

void JsStrEscape(std::string_view s, bool regexp, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = DecodeRune(s, i, cp);
    i += n;
    switch (cp) {
      case -1: out += "\\ufffd"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      case '/': out += "\\/"; continue;
      case '"': case '\'': case '&': case '+': case '<': case '>': case '`':
        out += fmt::format("\\u{:04x}", cp);
        continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\u{:04x}", cp);
    } else if (regexp && std::string_view("$()*-.?[]^{|}").find(static_cast<char>(cp)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(s.substr(i - n, n));
    }
  }
}

void JsonValue(const Value& v, json::Writer& w) {
  switch (v.kind()) {
    case Value::Kind::kNone: w.Null(); break;
    case Value::Kind::kText:
    case Value::Kind::kHtml: w.String(v.text()); break;
    case Value::Kind::kInt: w.Int(v.integer()); break;
    case Value::Kind::kBool: w.Bool(v.boolean()); break;
    case Value::Kind::kList:
      w.BeginArray();
      for (const Value& e : v.list()) JsonValue(e, w);
      w.EndArray();
      break;
    case Value::Kind::kMap:
      w.BeginObject();
      for (const auto& [k, e] : v.map()) {
        w.Key(k);
        JsonValue(e, w);
      }
      w.EndObject();
      break;
    case Value::Kind::kRecord:
      w.BeginObject();
      for (const auto& [k, e] : v.record().fields()) {
        w.Key(k);
        JsonValue(e, w);
      }
      w.EndObject();
      break;
  }
}

bool IsJsIdentPart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A script literal. Bare literals (numbers, true, null) get a space on each
// side so they never run into a neighbouring word ("in", "typeof").
void JsValue(const Value& v, std::string& out) {
  json::Writer w;
  JsonValue(v, w);
  const std::string& j = w.text();
  bool pad = !j.empty() && (IsJsIdentPart(j.front()) || IsJsIdentPart(j.back()));
  if (pad) out += ' ';
  out += j;
  if (pad) out += ' ';
}

bool CssValueSafe(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" #%.,-_!").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A style string: every ASCII character but letters, digits and a few plain
// marks as a hex escape. The space that ends an escape is written only where
// the next character could be read as part of it (and at the end, where the
// template's text follows).
void CssStrEscape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = DecodeRune(s, i, cp);
    i += n;
    bool plain = cp > 0 && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                            (cp >= 0x80 && cp != 0x2028 && cp != 0x2029) ||
                            std::string_view(" -_.,#%!").find(static_cast<char>(cp)) != std::string_view::npos);
    if (plain) {
      out.append(s.substr(i - n, n));
      continue;
    }
    out += fmt::format("\\{:x}", cp <= 0 ? 0xFFFD : cp);
    if (i == s.size() || IsHex(s[i]) || s[i] == ' ' || s[i] == '\t') out += ' ';
  }
}

// The attribute layer, or the value as it is outside attributes.
void Layered(std::string_view s, Layer layer, std::string& out) {
  switch (layer) {
    case Layer::kNone: out += s; break;
    case Layer::kHtml: HtmlEscape(s, false, out); break;
    case Layer::kHtmlNoSpace:
      // An empty unquoted value would let the next attribute become its value.
      if (s.empty()) {
        out += kInert;
      } else {
        HtmlEscape(s, true, out);
      }
      break;
  }
}

}  // namespace

void EscapeValue(const Value& v, Esc esc, Layer layer, std::string& out) {
  std::string inner;
  switch (esc) {
    case Esc::kUnset:
    case Esc::kDrop: return;
    case Esc::kHtml:
      if (v.kind() == Value::Kind::kHtml) {
        out += v.text();
      } else {
        HtmlEscape(v.String(), false, out);
      }
      return;
    case Esc::kPlain: Layered(v.String(), layer, out); return;
    case Esc::kAttrName: {
      std::string s = v.String();
      bool ok = !s.empty();
      for (char c : s) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      // A name chosen by a value must not open a script, style or URL place.
      out += ok && AttrKindOf(s) == AttrKind::kPlain ? std::string_view(s) : kInert;
      return;
    }
    case Esc::kUrlFilter: {
      std::string s = v.String();
      if (!SafeUrl(s)) {
        out += kInertUrl;
        return;
      }
      UrlEscape(s, true, inner);
      break;
    }
    case Esc::kUrlNorm: UrlEscape(v.String(), true, inner); break;
    case Esc::kUrlQuery: UrlEscape(v.String(), false, inner); break;
    case Esc::kJsVal: JsValue(v, inner); break;
    case Esc::kJsStr: JsStrEscape(v.String(), false, inner); break;
    case Esc::kJsRe: {
      std::string s = v.String();
      if (s.empty()) {
        inner = "(?:)";
      } else {
        JsStrEscape(s, true, inner);
      }
      break;
    }
    case Esc::kCssVal: {
      std::string s = v.String();
      inner = CssValueSafe(s) ? s : std::string(kInert);
      break;
    }
    case Esc::kCssStr: {
      // A style string may be read as a URL (@import, url-taking properties).
      std::string s = v.String();
      if (SafeUrl(s)) {
        CssStrEscape(s, inner);
      } else {
        inner = kInertUrl;
      }
      break;
    }
  }
  Layered(inner, layer, out);
}

}  // namespace qv::tmpl::internal
