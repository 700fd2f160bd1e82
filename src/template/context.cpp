/*
 * Follows template text the way a browser reads it and tells where the page stands at its end, as
 * a small Context value. Scan is the outer loop: it splits text into HTML text, comments, tags,
 * attribute values and raw element bodies, and copies what is output. For a value or body it first
 * finds the end by HTML rules, then hands the span to Inner, which steps through script, style or
 * URL syntax. Nothing is stored between calls, so the Context returned for one piece of text must
 * be passed in with the next.
 */
#include "template/context.h"

#include <cstring>

namespace qv::tmpl::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdent(char c) {
  // Bytes from 0x80 up count as name characters, so a UTF-8 letter does not break a script name in
  // two; the cast is needed because char may be signed.
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string LowerOf(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}
bool StartsWithCi(std::string_view s, size_t at, std::string_view prefix) {
  // at must not lie past the end of s, as the unsigned subtraction would wrap. prefix must already
  // be lower case, since only s is folded.
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (Lower(s[at + k]) != prefix[k]) return false;
  }
  return true;
}

// These names recognise start tags, find end tags and give the length to step over them, so they
// must stay in lower case.
const char* ElemName(Elem e) {
  switch (e) {
    case Elem::kScript: return "script";
    case Elem::kStyle: return "style";
    case Elem::kTextarea: return "textarea";
    case Elem::kTitle: return "title";
    case Elem::kNone: break;
  }
  return "";
}

Elem ElemOf(std::string_view name) {
  std::string n = LowerOf(name);
  for (Elem e : {Elem::kScript, Elem::kStyle, Elem::kTextarea, Elem::kTitle}) {
    if (n == ElemName(e)) return e;
  }
  return Elem::kNone;
}

// The state that follows the '>' of a start tag.
Context Content(Elem e) {
  // A fresh Context drops the attribute kind left from the tag; js starts as kRegexp because a
  // script may open with a regular expression.
  Context c;
  c.elem = e;
  switch (e) {
    case Elem::kScript: c.st = St::kJs; break;
    case Elem::kStyle: c.st = St::kCss; break;
    case Elem::kTextarea:
    case Elem::kTitle: c.st = St::kRcdata; break;
    case Elem::kNone: c.st = St::kText; break;
  }
  return c;
}

// Attribute text as the browser reads it before the script, style or URL
// inside it: character references decoded (the common ones, enough to see
// quotes and markup).
std::string DecodeRefs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    // Folding the case lets "&#X27;" read like "&#x27;": the hex digits 27 give 39, a single
    // quote.
    std::string ref = LowerOf(s.substr(i + 1, semi - i - 1));
    long cp = -1;
    if (ref == "quot") cp = '"';
    else if (ref == "apos") cp = '\'';
    else if (ref == "amp") cp = '&';
    else if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref.size() > 1 && ref[0] == '#') {
      char* end = nullptr;
      bool hex = ref[1] == 'x';
      cp = std::strtol(ref.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
      // strtol stops at the first character that is no digit, so "&#3z;" is refused here instead
      // of being read as 3.
      if (!end || *end != 0) cp = -1;
    }
    // Other references stay as written, because the quotes and slashes that Inner looks for are
    // ASCII. In that case just the '&' is copied and the rest follows as ordinary characters.
    if (cp > 0 && cp < 0x80) {
      out += static_cast<char>(cp);
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

// After these words an operand is expected, so a '/' opens a regular expression, as in "return
// /a/". The caller passes names together with their dots, so "x.return" does not match and counts
// as a value.
bool RegexpAfter(std::string_view word) {
  static const char* const kWords[] = {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                                       "instanceof", "return", "throw", "try", "typeof", "void", "yield", "await", "new"};
  for (const char* w : kWords) {
    if (word == w) return true;
  }
  return false;
}

Error Ambiguous(std::string_view what) { return Error::New(std::string(what)); }

// The part moves forward with the text: in "/a?b" the '/' gives kPreQuery, the '?' gives kQuery,
// and 'b' changes nothing. A '?' or '#' also settles kUnknown, since both possible pasts then
// agree.
void UrlProgress(Context& c, char ch) {
  if (ch == '?' || ch == '#') {
    c.url = UrlPart::kQuery;
  } else if (c.url == UrlPart::kNone && !IsSpace(ch)) {
    c.url = UrlPart::kPreQuery;
  }
}

// Moves c over script, style or URL text that lies wholly in its element or
// attribute value.
Result<Context> Inner(Context c, std::string_view s) {
  // Branches that use up several characters leave i on the last one used, because the loop adds
  // one more.
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : 0;
    switch (c.st) {
      case St::kAttr:
      case St::kRcdata: return c;
      case St::kUrl: UrlProgress(c, ch); break;
      case St::kJs:
        // White space keeps js, so in "a / b" the '/' is still seen as coming after a value.
        if (IsSpace(ch)) break;
        if (ch == '"') {
          c.st = St::kJsDq;
        } else if (ch == '\'') {
          c.st = St::kJsSq;
        } else if (ch == '`') {
          c.st = St::kJsBq;
        } else if (ch == '/' && next == '/') {
          c.st = St::kJsLineCmt;
          ++i;
        } else if (ch == '/' && next == '*') {
          c.st = St::kJsBlockCmt;
          ++i;
        } else if (ch == '/') {
          // kUnknown comes from joining two branches that left different expectations; a wrong
          // guess would misread the rest of the script.
          if (c.js == JsCtx::kUnknown) return Fail(Ambiguous("'/' could start a division or regexp"));
          if (c.js == JsCtx::kRegexp) {
            c.st = St::kJsRe;
          } else {
            // A division needs a right operand, which may itself be a regular expression.
            c.js = JsCtx::kRegexp;
          }
        } else if (IsIdent(ch) || ch == '.') {
          // The whole run is taken at once so that it is compared as a word: "returned" is not
          // "return". Numbers such as 3.14 come this way too and count as values.
          size_t k = i;
          while (k < s.size() && (IsIdent(s[k]) || s[k] == '.')) ++k;
          c.js = RegexpAfter(s.substr(i, k - i)) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = k - 1;
        } else if (ch == ')' || ch == ']') {
          c.js = JsCtx::kDivOp;
        } else if ((ch == '+' || ch == '-') && next == ch) {
          // In "x++ / 2" the doubled sign leaves a value behind, while a single '+' goes to the
          // last branch and waits for an operand.
          c.js = JsCtx::kDivOp;
          ++i;
        } else {
          c.js = JsCtx::kRegexp;
        }
        break;
      case St::kJsDq:
      case St::kJsSq:
      case St::kJsBq:
        if (ch == '\\') {
          ++i;
        } else if ((ch == '"' && c.st == St::kJsDq) || (ch == '\'' && c.st == St::kJsSq) ||
                   (ch == '`' && c.st == St::kJsBq)) {
          c.st = St::kJs;
          c.js = JsCtx::kDivOp;
        }
        break;
      case St::kJsRe:
      case St::kJsReClass:
        if (ch == '\\') {
          ++i;
        } else if (c.st == St::kJsRe && ch == '[') {
          // Inside [...] a '/' is an ordinary character: /[/]x/ ends at its third slash, not its
          // second.
          c.st = St::kJsReClass;
        } else if (c.st == St::kJsReClass && ch == ']') {
          c.st = St::kJsRe;
        } else if (c.st == St::kJsRe && ch == '/') {
          c.st = St::kJs;
          c.js = JsCtx::kDivOp;
        }
        break;
      case St::kJsLineCmt:
        // js still holds what stood before the comment, so a comment does not change how a later
        // '/' is read.
        if (ch == '\n' || ch == '\r') c.st = St::kJs;
        break;
      case St::kJsBlockCmt:
        if (ch == '*' && next == '/') {
          c.st = St::kJs;
          ++i;
        }
        break;
      case St::kCss:
        if (ch == '"') {
          c.st = St::kCssDq;
        } else if (ch == '\'') {
          c.st = St::kCssSq;
        } else if (ch == '/' && next == '*') {
          c.st = St::kCssCmt;
          ++i;
        } else if (StartsWithCi(s, i, "url(") && (i == 0 || !IsIdent(s[i - 1]))) {
          // The test on the character before keeps "myurl(" out. White space is skipped here so
          // that the quote, if there is one, can choose the state.
          i += 4;
          while (i < s.size() && IsSpace(s[i])) ++i;
          c.url = UrlPart::kNone;
          if (i < s.size() && s[i] == '"') {
            c.st = St::kCssDqUrl;
          } else if (i < s.size() && s[i] == '\'') {
            c.st = St::kCssSqUrl;
          } else {
            c.st = St::kCssUrl;
            // No quote was used up, so i steps back and the loop's increment lands on the first
            // URL character: for "url(x)" i goes from 4 to 3 and back to 4.
            --i;
          }
        }
        break;
      case St::kCssDq:
      case St::kCssSq:
        if (ch == '\\') {
          ++i;
        } else if ((ch == '"' && c.st == St::kCssDq) || (ch == '\'' && c.st == St::kCssSq)) {
          c.st = St::kCss;
        }
        break;
      case St::kCssUrl:
      case St::kCssDqUrl:
      case St::kCssSqUrl:
        if (ch == '\\') {
          ++i;
        } else if ((ch == ')' && c.st == St::kCssUrl) || (ch == '"' && c.st == St::kCssDqUrl) ||
                   (ch == '\'' && c.st == St::kCssSqUrl)) {
          // After a quoted URL the ')' is still to come and passes through kCss as an ordinary
          // character. url is reset because comparing contexts includes it.
          c.st = St::kCss;
          c.url = UrlPart::kNone;
        } else {
          UrlProgress(c, ch);
        }
        break;
      case St::kCssCmt:
        if (ch == '*' && next == '/') {
          c.st = St::kCss;
          ++i;
        }
        break;
      default: break;
    }
  }
  return c;
}

// Where the end tag of the raw-text or RCDATA element e starts in s, or npos.
size_t EndTag(std::string_view s, size_t from, Elem e) {
  std::string_view name = ElemName(e);
  for (size_t k = s.find("</", from); k != std::string_view::npos; k = s.find("</", k + 1)) {
    // The name must also end properly: "</scripts>" does not close a script. An end tag inside a
    // script string does count, since the HTML parser knows nothing of script syntax.
    if (!StartsWithCi(s, k + 2, name)) continue;
    size_t after = k + 2 + name.size();
    if (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>') return k;
  }
  return std::string_view::npos;
}

// Gives the index of the closing quote, or of the white space or '>' that follows an unquoted
// value; npos means the value goes on in the next piece of text.
size_t AttrValueEnd(std::string_view s, size_t from, Delim d) {
  if (d == Delim::kDq) return s.find('"', from);
  if (d == Delim::kSq) return s.find('\'', from);
  for (size_t k = from; k < s.size(); ++k) {
    if (IsSpace(s[k]) || s[k] == '>') return k;
  }
  return std::string_view::npos;
}

bool IsNameChar(char c) { return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '"' && c != '\''; }

}  // namespace

St ValueState(AttrKind k) {
  switch (k) {
    case AttrKind::kUrl: return St::kUrl;
    case AttrKind::kJs: return St::kJs;
    case AttrKind::kCss: return St::kCss;
    case AttrKind::kPlain: break;
  }
  return St::kAttr;
}

AttrKind AttrKindOf(std::string_view raw) {
  std::string name = LowerOf(raw);
  // Prefixes go first, so that "data-href" and "xlink:href" are judged as "href" and
  // "data-onclick" as script. In "xmlns:x" the prefix itself marks a URL.
  if (name.rfind("data-", 0) == 0) name = name.substr(5);
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::kUrl;
    name = name.substr(colon + 1);
  }
  if (name.rfind("on", 0) == 0) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  static const char* const kUrlNames[] = {"action", "archive", "background", "cite", "classid", "codebase", "data",
                                          "formaction", "href", "icon", "longdesc", "manifest", "ping", "poster",
                                          "profile", "usemap", "xmlns"};
  for (const char* u : kUrlNames) {
    if (name == u) return AttrKind::kUrl;
  }
  // Catches custom names such as "data-imgsrc". A name missed here becomes kPlain, and its value
  // is then not treated as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

Result<Context> Scan(Context c, std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    // A set delimiter means an attribute value, whatever st says. This must come before the
    // switch, because element bodies share the script and style states but end at an end tag.
    if (c.delim != Delim::kNone) {
      size_t end = AttrValueEnd(s, i, c.delim);
      size_t stop = end == std::string_view::npos ? s.size() : end;
      out.append(s.substr(i, stop - i));
      // out gets the value as written while Inner sees it decoded: in onclick="f(&#39;a" the
      // reference opens a script string. The end was found before decoding, so a &quot; cannot
      // close the attribute.
      auto inner = Inner(c, DecodeRefs(s.substr(i, stop - i)));
      if (!inner) return inner;
      c = *inner;
      if (end == std::string_view::npos) return c;
      // elem is carried over so that the '>' of <script src="a"> still leads to script.
      Context tag;
      tag.st = St::kTag;
      tag.elem = c.elem;
      i = end;
      // A closing quote is consumed here; the white space or '>' after an unquoted value is left
      // for the tag state to read.
      if (c.delim != Delim::kSpace) out += s[i++];
      c = tag;
      continue;
    }
    switch (c.st) {
      case St::kText: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(s.substr(i));
          return c;
        }
        out.append(s.substr(i, lt - i));
        if (s.compare(lt, 4, "<!--") == 0) {
          c.st = St::kHtmlCmt;
          i = lt + 4;
          break;
        }
        size_t k = lt + 1;
        bool end_tag = k < s.size() && s[k] == '/';
        if (end_tag) ++k;
        // A '<' with no letter after it is kept as text, as in "a < b" or "<!DOCTYPE".
        if (k < s.size() && IsAlpha(s[k])) {
          size_t name_end = k;
          while (name_end < s.size() && (IsIdent(s[name_end]) || s[name_end] == '-' || s[name_end] == ':')) ++name_end;
          c = Context{};
          c.st = St::kTag;
          // An end tag gets kNone, so its '>' leads back to kText and does not open the element's
          // content again.
          c.elem = end_tag ? Elem::kNone : ElemOf(s.substr(k, name_end - k));
          out.append(s.substr(lt, name_end - lt));
          i = name_end;
        } else {
          out += '<';
          i = lt + 1;
        }
        break;
      }
      case St::kHtmlCmt: {
        size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return c;
        c.st = St::kText;
        i = end + 3;
        break;
      }
      case St::kRcdata:
      case St::kJs: case St::kJsDq: case St::kJsSq: case St::kJsBq: case St::kJsRe: case St::kJsReClass:
      case St::kJsLineCmt: case St::kJsBlockCmt:
      case St::kCss: case St::kCssDq: case St::kCssSq: case St::kCssUrl: case St::kCssDqUrl: case St::kCssSqUrl:
      case St::kCssCmt: {
        // The body is cut at the end tag before Inner runs, so an unclosed string or comment
        // cannot carry script state past </script>.
        size_t end = EndTag(s, i, c.elem);
        size_t stop = end == std::string_view::npos ? s.size() : end;
        out.append(s.substr(i, stop - i));
        auto inner = Inner(c, s.substr(i, stop - i));
        if (!inner) return inner;
        c = *inner;
        if (end == std::string_view::npos) return c;
        size_t after = end + 2 + std::strlen(ElemName(c.elem));
        out.append(s.substr(end, after - end));
        c = Context{};
        c.st = St::kTag;
        i = after;
        break;
      }
      case St::kAttrName:
        // The previous text stopped right at the end of a name, and attr was worked out from that
        // much, so a longer name would make it wrong. Otherwise nothing is consumed and the same
        // character is read again as kAfterName.
        if (IsNameChar(s[i])) return Fail(Ambiguous("attribute name split by an action"));
        c.st = St::kAfterName;
        break;
      case St::kTag:
      case St::kAfterName: {
        char ch = s[i];
        if (IsSpace(ch) || ch == '/') {
          out += ch;
          ++i;
          // White space keeps kAfterName, so "href = x" still ties the value to its name; a '/'
          // breaks that tie.
          if (ch == '/') c.st = St::kTag;
        } else if (ch == '>') {
          out += ch;
          ++i;
          c = Content(c.elem);
        } else if (ch == '=' && c.st == St::kAfterName) {
          out += ch;
          ++i;
          c.st = St::kBeforeValue;
        } else {
          size_t k = i;
          if (!IsNameChar(s[k])) ++k;  // a stray quote or '=' reads as a name, as browsers do
          while (k < s.size() && IsNameChar(s[k])) ++k;
          out.append(s.substr(i, k - i));
          c.attr = AttrKindOf(s.substr(i, k - i));
          c.st = k == s.size() ? St::kAttrName : St::kAfterName;
          i = k;
        }
        break;
      }
      case St::kBeforeValue: {
        char ch = s[i];
        if (IsSpace(ch)) {
          out += ch;
          ++i;
        } else if (ch == '>') {
          out += ch;
          ++i;
          c = Content(c.elem);
        } else {
          c.st = ValueState(c.attr);
          // Each value starts afresh: no URL part seen yet, and script that may open with a
          // regular expression.
          c.url = UrlPart::kNone;
          c.js = JsCtx::kRegexp;
          if (ch == '"' || ch == '\'') {
            c.delim = ch == '"' ? Delim::kDq : Delim::kSq;
            out += ch;
            ++i;
          } else {
            // The first character of an unquoted value is not consumed; the next round reads it as
            // part of the value.
            c.delim = Delim::kSpace;
          }
        }
        break;
      }
      default: return Fail(Ambiguous("unexpected state"));
    }
  }
  return c;
}

std::string Context::Describe() const {
  // Indexed by the number of the state, so it needs one string for each St value in the enum's
  // order; kParts below depends on UrlPart in the same way.
  static const char* const kStates[] = {
      "HTML text", "tag", "attribute name", "after attribute name", "before attribute value", "HTML comment",
      "RCDATA", "attribute value", "URL", "script", "script string", "script string", "script template literal",
      "script regexp", "script regexp class", "script comment", "script comment", "style", "style string",
      "style string", "style URL", "style URL", "style URL", "style comment"};
  std::string d = kStates[static_cast<int>(st)];
  if (delim == Delim::kDq) d += " in a \"-quoted attribute";
  if (delim == Delim::kSq) d += " in a '-quoted attribute";
  if (delim == Delim::kSpace) d += " in an unquoted attribute";
  if (st == St::kUrl || st == St::kCssUrl || st == St::kCssDqUrl || st == St::kCssSqUrl) {
    static const char* const kParts[] = {" (start)", " (path)", " (query)", " (unknown part)"};
    d += kParts[static_cast<int>(url)];
  }
  if (elem != Elem::kNone) d += std::string(" of <") + ElemName(elem) + ">";
  return "{" + d + "}";
}

}  // namespace qv::tmpl::internal
