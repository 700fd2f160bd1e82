/*
 * Runs an escaped template tree against a data value, walking its nodes recursively and appending
 * to one output string. Walk hands nodes to One, which evaluates a node's pipeline through Eval,
 * Command and Call, then either prints the value through EscapeValue or picks the list to walk
 * next. Variables sit on one stack, vars_, and blocks cut it back to a height noted before their
 * pipeline ran, which is what gives variables their scope. The first error ends the run.
 * FormatPrintf stands apart from the walk and serves the printf builtin.
 */
#include "template/exec.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <vector>

namespace qv::tmpl::internal {
namespace {

// Template calls nest no deeper than this (a small task stack, and a
// template that calls itself forever must end).
constexpr int kMaxExecDepth = 64;
// With a writer, output goes out once this much has gathered.
constexpr size_t kFlushAt = 16 * 1024;

// Gives an error that has a text but no place; Fault adds the template, line and pipeline once the
// error reaches the node being run.
Error Plain(std::string text) { return Error::New(std::move(text)); }

class Exec {
 public:
  Exec(std::string& out, const Writer* write) : out_(out), write_(write) {}

  // Binds `$` to the page's data at the bottom of the stack. The last flush runs even after a
  // failed walk, so output made before the error still reaches the writer; the walk's error wins
  // over one from the flush.
  Error Start(const Tree& t, const Value& data) {
    vars_.emplace_back("$", data);
    Error err = Walk(t.root, data, t);
    Error flushed = Flush();
    return err ? err : flushed;
  }

 private:
  // Without a writer this does nothing and the text stays in out_ for the caller. The buffer is
  // emptied even when the writer fails, so the final flush in Start does not send the same piece
  // twice.
  Error Flush() {
    if (!write_ || out_.empty()) return {};
    Error err = (*write_)(out_);
    out_.clear();
    return err;
  }

  // Runs a list in its own variable scope: what its nodes declare is cut off at the end. An error
  // returns without the cut, since no further node runs after it. The size check comes between
  // nodes, so a piece handed to the writer can exceed kFlushAt by what one node added.
  Error Walk(const std::vector<Node>& list, const Value& dot, const Tree& t) {
    size_t mark = vars_.size();
    for (const Node& n : list) {
      if (Error err = One(n, dot, t)) return err;
      if (write_ && out_.size() >= kFlushAt) {
        if (Error err = Flush()) return err;
      }
    }
    vars_.resize(mark);
    return {};
  }

  // Wraps an evaluation error as `executing "name" at <pipeline>: reason` and carries over the
  // cause held in its payload, if there is one. Errors coming back from a nested list or a called
  // template are not wrapped again, so the place named is the innermost one.
  Error Fault(const Tree& t, const Node& n, const Error& why) {
    std::string at = n.pipe ? " at <" + n.pipe->src + ">" : "";
    const Error* cause = why.payload() ? why.payload()->Cause() : nullptr;
    return TemplateError(t.source, n.line, "executing \"" + t.name + "\"" + at + ": " + why.Text(),
                         cause ? *cause : Error());
  }

  Error One(const Node& n, const Value& dot, const Tree& t) {
    switch (n.kind) {
      case Node::Kind::kText: out_ += n.text; return {};
      case Node::Kind::kAction: {
        auto v = Eval(*n.pipe, dot);
        if (!v) return Fault(t, n, v.error());
        // An action that declares or assigns prints nothing: `{{$x := 1}}` only changes the stack.
        // EscapeValue writes nothing for Esc::kUnset, so an action that was never bound to an
        // escaper leaves no output.
        if (n.pipe->decl.empty()) EscapeValue(*v, n.esc, n.layer, out_);
        return {};
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // The mark is taken before the pipeline runs, so a variable declared in the header is
        // visible in whichever list is walked and gone afterwards.
        size_t mark = vars_.size();
        auto v = Eval(*n.pipe, dot);
        if (!v) return Fault(t, n, v.error());
        Error err;
        if (v->Truthy()) {
          // `with` makes the tested value the new dot, but only here; the else list keeps the
          // outer dot.
          err = Walk(n.list, n.kind == Node::Kind::kWith ? *v : dot, t);
        } else {
          err = Walk(n.else_list, dot, t);
        }
        vars_.resize(mark);
        return err;
      }
      case Node::Kind::kRange: return Range(n, dot, t);
      case Node::Kind::kTemplate: {
        // The parser stores only the callee's name, in raw; target has to be bound before the run.
        if (!n.target) return Fault(t, n, Plain("template \"" + n.raw + "\" was not escaped"));
        // The page itself runs at depth 0, so 64 calls may be open at once and the 65th fails.
        if (depth_ >= kMaxExecDepth) {
          return Fault(t, n, Plain("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")"));
        }
        // The argument is evaluated while the caller's variables are still in place; without a
        // pipeline the callee gets an empty Value as dot and `$`.
        Value arg;
        if (n.pipe) {
          auto v = Eval(*n.pipe, dot);
          if (!v) return Fault(t, n, v.error());
          arg = *v;
        }
        std::vector<std::pair<std::string, Value>> saved;
        // The callee starts with a stack that holds only its own `$`, so it can neither see nor
        // change the caller's variables. The second swap puts the caller's stack back, also after
        // an error.
        saved.swap(vars_);
        vars_.emplace_back("$", arg);
        ++depth_;
        Error err = Walk(n.target->root, arg, *n.target);
        --depth_;
        vars_.swap(saved);
        return err;
      }
    }
    return {};
  }

  // Walks the list once per element with the element as dot, or the else list with the outer dot
  // when there was no element. Lists give their index as key, counted from 0, and maps their key.
  // An empty Value counts as no elements, while other kinds are an error.
  Error Range(const Node& n, const Value& dot, const Tree& t) {
    size_t mark = vars_.size();
    auto v = Eval(*n.pipe, dot);
    if (!v) return Fault(t, n, v.error());
    const auto& decl = n.pipe->decl;
    // `range $v := x` binds the element, `range $k, $v := x` the key too; the
    // pipeline's own declaration of $v is replaced on each round.
    auto round = [&](const Value& key, const Value& elem) -> Error {
      // Cutting back to the mark first keeps the stack from growing by one or two entries a round.
      vars_.resize(mark);
      if (decl.size() == 1) vars_.emplace_back(decl[0], elem);
      if (decl.size() == 2) {
        vars_.emplace_back(decl[0], key);
        vars_.emplace_back(decl[1], elem);
      }
      return Walk(n.list, elem, t);
    };
    Error err;
    bool any = false;
    switch (v->kind()) {
      case Value::Kind::kList:
        for (size_t i = 0; i < v->list().size() && !err; ++i) {
          any = true;
          err = round(Value(static_cast<int64_t>(i)), v->list()[i]);
        }
        break;
      case Value::Kind::kMap:
        for (auto it = v->map().begin(); it != v->map().end() && !err; ++it) {
          any = true;
          err = round(Value(it->first), it->second);
        }
        break;
      case Value::Kind::kNone: break;
      default:
        return Fault(t, n, Plain(std::string("range can't iterate over ") + v->KindName()));
    }
    vars_.resize(mark);
    if (err) return err;
    if (!any) err = Walk(n.else_list, dot, t);
    vars_.resize(mark);
    return err;
  }

  // Runs the commands from left to right, each later one receiving the previous result: in `.X |
  // len`, `.X` runs with no piped value and `len` gets its result. v is overwritten only after
  // Command returns, because the command reads it through a pointer.
  Result<Value> Eval(const Pipe& p, const Value& dot) {
    Value v;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      auto r = Command(p.cmds[i], dot, i == 0 ? nullptr : &v);
      if (!r) return r;
      v = std::move(*r);
    }
    if (!p.decl.empty()) {
      // Assignment changes the innermost variable of that name in place, so the new value outlasts
      // the current block. A declaration pushes a new entry that hides an older one of the same
      // name. A pair of names is not bound here; Range binds it each round.
      if (p.assign) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == p.decl[0]) {
            it->second = v;
            break;
          }
        }
      } else if (p.decl.size() == 1) {
        vars_.emplace_back(p.decl[0], v);
      }
    }
    return v;
  }

  // Follows fields one after another: for `.A.B`, A is looked up in v and B in that result. An
  // empty path gives v back, and the first failing lookup ends the chain.
  Result<Value> Path(Value v, const std::vector<std::string>& path) {
    for (const auto& f : path) {
      auto next = v.Field(f);
      if (!next) return next;
      v = std::move(*next);
    }
    return v;
  }

  // Searches from the top of the stack, so an inner `$x` hides an outer one until its block ends.
  // `$` sits at the bottom of each template's stack.
  Result<Value> Var(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return Fail(Plain("undefined variable: " + name));
  }

  Result<Value> Operand(const Arg& a, const Value& dot) {
    switch (a.kind) {
      case Arg::Kind::kDot: return dot;
      case Arg::Kind::kField: return Path(dot, a.path);
      case Arg::Kind::kVar: {
        auto v = Var(a.name);
        if (!v) return v;
        return Path(*v, a.path);
      }
      case Arg::Kind::kLiteral: return a.literal;
      case Arg::Kind::kPipe: {
        auto v = Eval(*a.pipe, dot);
        if (!v) return v;
        return Path(*v, a.path);
      }
      // A function name used as an operand is called with no arguments. To pass it some, the
      // template needs parentheses, as in `print (len .X)`.
      case Arg::Kind::kFunc: return Call(a, {}, dot, nullptr);
    }
    return Value();
  }

  // args[0] exists because the parser refuses an empty command. Only a function can take arguments
  // or a piped value, so `.X | .Y` is an error.
  Result<Value> Command(const internal::Command& c, const Value& dot, const Value* piped) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::Kind::kFunc) return Call(first, std::span(c.args).subspan(1), dot, piped);
    if (c.args.size() > 1 || piped) return Fail(Plain("can't give argument to non-function"));
    return Operand(first, dot);
  }

  // A piped value becomes the last argument, so `.X | printf "%v"` calls printf with the format
  // first and `.X` second.
  Result<Value> Call(const Arg& fn, std::span<const Arg> args, const Value& dot, const Value* piped) {
    // and/or look at their operands only as far as they decide.
    if (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr) {
      size_t n = args.size() + (piped ? 1 : 0);
      if (n == 0) return Fail(Plain("wrong number of args for " + fn.name + ": want at least 1 got 0"));
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < args.size()) {
          auto r = Operand(args[i], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *piped;
        }
        // `or` stops at the first truthy operand and `and` at the first one that is not; otherwise
        // the last value is the result. In `and false .X` the false equals the test's right side,
        // so it is returned and `.X` is never evaluated.
        if (v.Truthy() == (fn.builtin == Builtin::kOr)) return v;
      }
      return v;
    }
    std::vector<Value> vals;
    vals.reserve(args.size() + 1);
    for (const Arg& a : args) {
      auto r = Operand(a, dot);
      if (!r) return r;
      vals.push_back(std::move(*r));
    }
    if (piped) vals.push_back(*piped);
    // The caller's own functions get the evaluated values as they are and check their number
    // themselves; the builtins check theirs in CallBuiltin.
    if (fn.fn) {
      auto r = (*fn.fn)(vals);
      if (!r) return Fail(WrappedError("error calling " + fn.name, r.error()));
      return r;
    }
    return CallBuiltin(fn, vals);
  }

  // Always an error; the Value result type only lets the builtins return it directly.
  static Result<Value> Arity(const Arg& fn, std::span<const Value> v, size_t want) {
    return Fail(Plain("wrong number of args for " + fn.name + ": want " + std::to_string(want) + " got " +
                      std::to_string(v.size())));
  }

  // The basic kind for comparisons: trusted HTML compares as text.
  static int Basic(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kText:
      case Value::Kind::kHtml: return 1;
      case Value::Kind::kInt: return 2;
      case Value::Kind::kBool: return 3;
      case Value::Kind::kNone: return 4;
      default: return 0;
    }
  }

  // An empty Value may be compared with text, a number or a boolean and equals only another empty
  // one, so `eq nil 0` is false rather than an error. Lists, maps and records are refused even
  // against nil.
  static Result<bool> Equal(const Value& a, const Value& b) {
    int ka = Basic(a), kb = Basic(b);
    if (ka == 0 || kb == 0) return Fail(Plain("non-comparable type"));
    if (ka == 4 || kb == 4) return ka == kb;
    if (ka != kb) return Fail(Plain("incompatible types for comparison"));
    switch (ka) {
      case 1: return a.text() == b.text();
      case 2: return a.integer() == b.integer();
      default: return a.boolean() == b.boolean();
    }
  }

  // Only text and numbers have an order, and both sides must be of the same class; booleans and
  // nil are refused.
  static Result<bool> Less(const Value& a, const Value& b) {
    int ka = Basic(a), kb = Basic(b);
    if (ka == 0 || kb == 0 || ka >= 3 || kb >= 3) return Fail(Plain("invalid type for comparison"));
    if (ka != kb) return Fail(Plain("incompatible types for comparison"));
    return ka == 1 ? a.text() < b.text() : a.integer() < b.integer();
  }

  Result<Value> CallBuiltin(const Arg& fn, std::span<const Value> v) {
    switch (fn.builtin) {
      case Builtin::kNot:
        if (v.size() != 1) return Arity(fn, v, 1);
        return Value(!v[0].Truthy());
      case Builtin::kLen:
        if (v.size() != 1) return Arity(fn, v, 1);
        switch (v[0].kind()) {
          case Value::Kind::kText:
          case Value::Kind::kHtml: return Value(static_cast<int64_t>(v[0].text().size()));
          case Value::Kind::kList: return Value(static_cast<int64_t>(v[0].list().size()));
          case Value::Kind::kMap: return Value(static_cast<int64_t>(v[0].map().size()));
          default: return Fail(Plain(std::string("len of type ") + v[0].KindName()));
        }
      // Applies the keys in turn, so `index .M "a" 0` takes entry "a" and then its first element.
      // A missing map key gives an empty Value, which a further key cannot index. With no keys the
      // value itself comes back.
      case Builtin::kIndex: {
        if (v.empty()) return Arity(fn, v, 1);
        Value cur = v[0];
        for (size_t i = 1; i < v.size(); ++i) {
          if (cur.kind() == Value::Kind::kList && v[i].kind() == Value::Kind::kInt) {
            int64_t k = v[i].integer();
            if (k < 0 || static_cast<uint64_t>(k) >= cur.list().size()) {
              return Fail(Plain("index out of range: " + std::to_string(k)));
            }
            // The element is copied into a new Value before cur is overwritten, because cur is
            // what holds the list.
            cur = Value(cur.list()[static_cast<size_t>(k)]);
          } else if (cur.kind() == Value::Kind::kMap && v[i].kind() == Value::Kind::kText) {
            auto it = cur.map().find(v[i].text());
            cur = it == cur.map().end() ? Value() : Value(it->second);
          } else {
            return Fail(Plain(std::string("can't index item of type ") + cur.KindName() + " with " +
                              v[i].KindName()));
          }
        }
        return cur;
      }
      case Builtin::kPrint:
      case Builtin::kPrintln: {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) {
          bool text = v[i].kind() == Value::Kind::kText;
          bool prev_text = i > 0 && v[i - 1].kind() == Value::Kind::kText;
          // println puts a space between all operands, print only where neither neighbour is text:
          // `print 1 2 "a" 3` gives `1 2a3`. Trusted HTML does not count as text here.
          if (i > 0 && (fn.builtin == Builtin::kPrintln || (!text && !prev_text))) s += ' ';
          s += v[i].String();
        }
        if (fn.builtin == Builtin::kPrintln) s += '\n';
        return Value(std::move(s));
      }
      case Builtin::kPrintf:
        if (v.empty() || v[0].kind() != Value::Kind::kText) {
          return Fail(Plain("printf wants a format text first"));
        }
        return Value(FormatPrintf(v[0].text(), v.subspan(1)));
      // True if the first value equals one of the others. It stops at the first match, so `eq 1 1
      // "a"` is true while `eq 1 "a" 1` fails on the mixed kinds.
      case Builtin::kEq: {
        if (v.size() < 2) return Fail(Plain("missing argument for comparison"));
        for (size_t i = 1; i < v.size(); ++i) {
          auto e = Equal(v[0], v[i]);
          if (!e) return Fail(e.error());
          if (*e) return Value(true);
        }
        return Value(false);
      }
      case Builtin::kNe: {
        if (v.size() != 2) return Arity(fn, v, 2);
        auto e = Equal(v[0], v[1]);
        if (!e) return Fail(e.error());
        return Value(!*e);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        if (v.size() != 2) return Arity(fn, v, 2);
        // One comparison serves all four: gt and le swap the sides, le and ge negate. For `le 3
        // 3`, 3 < 3 is false and the negation gives true.
        bool swap = fn.builtin == Builtin::kGt || fn.builtin == Builtin::kLe;
        auto r = swap ? Less(v[1], v[0]) : Less(v[0], v[1]);
        if (!r) return Fail(r.error());
        bool lt = *r;
        // le is !(b < a), ge is !(a < b).
        if (fn.builtin == Builtin::kLe || fn.builtin == Builtin::kGe) return Value(!lt);
        return Value(lt);
      }
      default: return Fail(Plain("function " + fn.name + " not defined"));
    }
  }

  std::string& out_;
  const Writer* write_;
  // Innermost binding last; names include their `$`. Replaced as a whole during a template call.
  std::vector<std::pair<std::string, Value>> vars_;
  int depth_ = 0;
};

}  // namespace

// Each run gets its own Exec, so variables and depth do not carry over from one run to the next.
Error Run(const Tree& tree, const Value& data, std::string& out, const Writer* write) {
  return Exec(out, write).Start(tree, data);
}

std::string FormatPrintf(std::string_view format, std::span<const Value> args) {
  // %v, the verb every value takes, is %s to the formatter (argument
  // numbers, `%2$v`, included). A width or a precision past a million makes
  // the format bad rather than padding the text out to gigabytes.
  constexpr int64_t kMaxWidth = 1'000'000;
  // The verbs are changed in a copy, because bad_format has to show the format as it was written.
  std::string f(format);
  bool too_wide = false, star = false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t k = i + 1;
    int64_t number = 0;
    for (; k < f.size() && std::string_view("-+ #0123456789.*$").find(f[k]) != std::string_view::npos; ++k) {
      if (f[k] >= '0' && f[k] <= '9') {
        // Held at one past the limit, so a long row of digits cannot overflow. Any other flag
        // character resets it: in `%10.20v` the 10 and the 20 are checked separately.
        number = std::min(number * 10 + (f[k] - '0'), kMaxWidth + 1);
        too_wide |= number > kMaxWidth;
      } else {
        number = 0;
        star |= f[k] == '*';
      }
    }
    // Values other than integers are handed over as text, so `%t` becomes `%s` just as `%v` does.
    if (k < f.size() && (f[k] == 'v' || f[k] == 't')) f[k] = 's';
    // Continues after the verb, so the second sign of `%%` does not start a directive.
    i = k;
  }
  // A star takes its width from an argument.
  for (const Value& v : args) {
    // Which argument supplies the width is not worked out: once the format has a star, an integer
    // argument beyond a million either way makes it bad.
    too_wide |= star && v.kind() == Value::Kind::kInt && (v.integer() > kMaxWidth || v.integer() < -kMaxWidth);
  }
  auto bad_format = [&] {
    std::string out(format);
    for (const Value& v : args) out += " " + v.String();
    return out;
  };
  if (too_wide) return bad_format();
  fmt::dynamic_format_arg_store<fmt::printf_context> store;
  for (const Value& v : args) {
    switch (v.kind()) {
      case Value::Kind::kInt: store.push_back(v.integer()); break;
      default: store.push_back(v.String()); break;
    }
  }
  try {
    // The formatter throws when a directive and its value do not fit; the catch turns that into
    // the plain listing.
    return fmt::vsprintf(fmt::string_view(f), fmt::basic_format_args<fmt::printf_context>(store));
  } catch (const std::exception&) {
    return bad_format();
  }
}

}  // namespace qv::tmpl::internal
