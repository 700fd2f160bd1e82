// HTML templates with context-aware escaping.
//
//   tmpl::Set set("connect");
//   set.Funcs({{"h_base", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> { return "/x/"; }}});
//   if (Error err = set.Parse(text)) ...          // "template: connect:12: ..."
//   std::string page;
//   Error err = set.Execute(page, "base", data);  // page keeps what was written
//
// The action language: text and {{ }} actions ({{- and -}} trim the white
// space beside them), {{/* comments */}}, {{define "name"}}...{{end}},
// {{template "name" pipeline}}, {{if}} / {{else if}} / {{else}} / {{end}},
// {{range}} and {{with}} with {{else}}, variables ($x := ..., $x = ..., $ for
// the data), pipelines (a | f), fields (.A.B), literals ("text", `raw`, 12,
// true, false, nil) and the functions and, or, not, len, index, print,
// printf, println, eq, ne, lt, le, gt, ge beside the registered ones. printf
// takes printf-style directives (%v reads as %s).
//
// Definitions: within a set, a later non-empty definition of a name replaces
// an empty one (only white space); two non-empty ones are an error.
//
// Escaping is decided once per set, when a template is first executed: an
// HTML tokenizer follows the text to find where each action stands (HTML
// text, tag, attribute value, URL, script, script string, style, RCDATA
// element, HTML comment) and gives the action the escaper of that place.
// Trusted HTML (Value::Trusted) passes unescaped in HTML text only. HTML
// comments are left out of the output; actions inside them still run but
// write nothing. Branches that end in different places are an error.
//
// A Set is parsed by one thread; once parsed, Execute may run on many at once.
// Registered functions must then be safe to call concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "template/value.h"

namespace qv::tmpl {

using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;
// Receives the output piece by piece; an error stops the execution.
using Writer = std::function<Error(std::string_view)>;

// Every parse, escaping and execution error: "template: SOURCE:LINE: TEXT".
// An error returned by a registered function is its cause.
class TemplateError : public ErrorBase {
 public:
  TemplateError(std::string source, int line, std::string text, Error cause = {})
      : source_(std::move(source)), line_(line), text_(std::move(text)), cause_(std::move(cause)) {}
  const std::string& source() const { return source_; }
  int line() const { return line_; }
  const std::string& text() const { return text_; }
  std::string Message() const override;
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string source_;
  int line_;
  std::string text_;
  Error cause_;
};

class Set {
 public:
  explicit Set(std::string name);
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  const std::string& name() const;

  // Adds functions (or replaces those of the same names, built-in ones
  // included). Parse checks that every function a template calls exists, so
  // register them first.
  void Funcs(FuncMap funcs);

  // Parses one source. Its text outside definitions becomes the template
  // named `source` (the set's name by default); errors name `source`.
  // Refused once the set has been executed.
  Error Parse(std::string_view text);
  Error Parse(std::string_view source, std::string_view text);

  bool Has(std::string_view name) const;

  // Executes the named template with data as its dot. Output appended to
  // `out` (or handed to `write`) stays there when an error stops it midway.
  Error Execute(std::string& out, std::string_view name, const Value& data = {}) const;
  Error Execute(const Writer& write, std::string_view name, const Value& data = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::tmpl
