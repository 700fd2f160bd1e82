// Where a point of a page stands for the HTML parser of a browser, and how
// template text moves it (internal to the engine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::tmpl::internal {

enum class St : uint8_t {
  kText,        // HTML text
  kTag,         // inside a tag, before an attribute name
  kAttrName,    // right after an attribute name that ended with the text
  kAfterName,   // after an attribute name, before '='
  kBeforeValue, // after '=', before the value
  kHtmlCmt,     // inside <!-- -->
  kRcdata,      // content of <title> or <textarea>
  kAttr,        // a plain attribute value
  kUrl,         // a URL attribute value
  kJs,          // script, where an expression may stand
  kJsDq, kJsSq, kJsBq,  // script strings: "...", '...', `...`
  kJsRe, kJsReClass,    // a regular expression literal, and a [class] in it
  kJsLineCmt, kJsBlockCmt,
  kCss,                 // style sheet or style attribute
  kCssDq, kCssSq,       // style strings
  kCssUrl, kCssDqUrl, kCssSqUrl,  // url(...), url("..."), url('...')
  kCssCmt,
};
enum class Delim : uint8_t { kNone, kDq, kSq, kSpace };  // of the attribute value we are in
enum class UrlPart : uint8_t { kNone, kPreQuery, kQuery, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };  // what a '/' would start
enum class Elem : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };
enum class AttrKind : uint8_t { kPlain, kUrl, kJs, kCss };

struct Context {
  St st = St::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  Elem elem = Elem::kNone;
  AttrKind attr = AttrKind::kPlain;

  bool operator==(const Context&) const = default;
  uint32_t Key() const {
    return static_cast<uint32_t>(st) | static_cast<uint32_t>(delim) << 8 | static_cast<uint32_t>(url) << 12 |
           static_cast<uint32_t>(js) << 16 | static_cast<uint32_t>(elem) << 20 | static_cast<uint32_t>(attr) << 24;
  }
  std::string Describe() const;
};

// The kind of value an attribute of this name holds (any letter case).
AttrKind AttrKindOf(std::string_view name);
// The state at the start of a value of an attribute of that kind.
St ValueState(AttrKind kind);

// Moves c over template text s, appending to out the text as it is output
// (HTML comments left out). Fails where the text leaves the place unclear.
Result<Context> Scan(Context c, std::string_view s, std::string& out);

}  // namespace qv::tmpl::internal
