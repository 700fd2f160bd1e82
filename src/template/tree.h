// The parsed form of templates, shared by the parser, the escaper and the
// executor (internal to the engine).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "template/template.h"

namespace qv::tmpl::internal {

struct Pipe;

enum class Builtin : uint8_t { kNone, kAnd, kOr, kNot, kLen, kIndex, kPrint, kPrintf, kPrintln, kEq, kNe, kLt, kLe, kGt, kGe };

struct Arg {
  enum class Kind : uint8_t { kField, kDot, kVar, kLiteral, kFunc, kPipe };
  Kind kind = Kind::kDot;
  std::string name;               // variable or function name
  std::vector<std::string> path;  // fields read from the value, in order
  Value literal;
  std::shared_ptr<const Pipe> pipe;
  Builtin builtin = Builtin::kNone;
  const Function* fn = nullptr;  // a registered function, owned by the set
};

struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  std::vector<std::string> decl;  // variables declared (or assigned) by it
  bool assign = false;
  std::vector<Command> cmds;
  std::string src;  // the action's text, for error messages
};

// Where an action's value goes: the inner escaper of the place, then the
// attribute layer when the place is inside an attribute value.
enum class Esc : uint8_t {
  kUnset, kHtml, kPlain, kDrop, kAttrName, kUrlFilter, kUrlNorm, kUrlQuery,
  kJsVal, kJsStr, kJsRe, kCssVal, kCssStr
};
enum class Layer : uint8_t { kNone, kHtml, kHtmlNoSpace };

struct Node {
  enum class Kind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate };
  Kind kind = Kind::kText;
  int line = 0;
  std::string raw;   // text as written; for template calls the callee's name
  std::string text;  // text as output (HTML comments left out)
  std::shared_ptr<const Pipe> pipe;
  std::vector<Node> list, else_list;
  Esc esc = Esc::kUnset;
  Layer layer = Layer::kNone;
  const struct Tree* target = nullptr;  // the callee, escaped for this place
};

struct Tree {
  std::string name;
  std::string source;
  int line = 1;
  std::vector<Node> root;
  bool Empty() const;
};

// Escapes v for an action of the given escaper and layer, appending to out.
void EscapeValue(const Value& v, Esc esc, Layer layer, std::string& out);

}  // namespace qv::tmpl::internal
