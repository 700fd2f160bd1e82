/*
 * Walks parsed templates before they run, marks actions with the escaping that their place in the
 * page calls for, and fails where that place is unclear. Entry specialises a named template for
 * HTML text and caches the outcome. Specialise copies a template for one starting context and runs
 * List over the copy; List threads the context through One, which passes text to Scan, actions to
 * Action, conditionals and loops to Branch, and calls back to Specialise. Branch uses Join to
 * agree on one context where paths meet. The recursion shares specs_, depth_ and made_, the list
 * of specialisations to remove on failure.
 */
#include "template/escape.h"

#include <fmt/format.h>

#include <optional>

namespace qv::tmpl::internal {
namespace {

// Bounds the chain of template calls followed at once (the stack of a task
// thread is small).
constexpr int kMaxCallDepth = 64;

bool HoldsUrl(St st) { return st == St::kUrl || st == St::kCssUrl || st == St::kCssDqUrl || st == St::kCssSqUrl; }

// The same place seen from the point where it can be decided: a finished
// attribute name is a tag awaiting the next one; an attribute value about to
// start is an unquoted value.
Context Nudge(Context c) {
  switch (c.st) {
    case St::kAttrName:
    case St::kAfterName:
      // With <input {{if .a}}checked{{end}} one path ends in kAttrName and the other in kTag;
      // clearing attr as well makes the two contexts equal.
      c.st = St::kTag;
      c.attr = AttrKind::kPlain;
      break;
    case St::kBeforeValue:
      c.st = ValueState(c.attr);
      c.delim = Delim::kSpace;
      c.url = UrlPart::kNone;
      c.js = JsCtx::kRegexp;
      break;
    default: break;
  }
  return c;
}

// Two places may differ in one detail and still join: the part of a URL, or what a '/' starts in
// script. That detail becomes kUnknown, and the error waits until something depends on it.
std::optional<Context> JoinExact(Context a, Context b) {
  if (a == b) return a;
  Context x = a, y = b;
  x.url = y.url = UrlPart::kNone;
  if (x == y && HoldsUrl(a.st)) {
    a.url = UrlPart::kUnknown;
    return a;
  }
  x = a, y = b;
  x.js = y.js = JsCtx::kRegexp;
  if (x == y && a.st == St::kJs) {
    a.js = JsCtx::kUnknown;
    return a;
  }
  return std::nullopt;
}

// Where the page stands after two branches, or none when they differ.
std::optional<Context> Join(Context a, Context b) {
  if (auto j = JoinExact(a, b)) return j;
  return JoinExact(Nudge(a), Nudge(b));
}

Layer LayerOf(Delim d) {
  switch (d) {
    case Delim::kNone: return Layer::kNone;
    case Delim::kDq:
    case Delim::kSq: return Layer::kHtml;
    case Delim::kSpace: return Layer::kHtmlNoSpace;
  }
  return Layer::kNone;
}

}  // namespace

Result<const Tree*> Escaper::Entry(std::string_view name) {
  if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  const Tree* tree = nullptr;
  Result<const Tree*> result;
  made_.clear();
  auto end = Specialise(std::string(name), Context{}, tree, 0, "");
  if (!end) {
    result = Fail(end.error());
  } else if (end->st != St::kText) {
    result = Fail(TemplateError(tree->source, tree->line,
                                fmt::format("\"{}\" ends in a non-text context: {}", name, end->Describe())));
  } else {
    result = tree;
  }
  if (!result) {
    // Some of these may be unfinished, and a later Entry would take them for calls in progress.
    // Specialisations from earlier entries are not in made_ and stay.
    for (const auto& key : made_) specs_.erase(key);
  }
  made_.clear();
  // Failures are cached too, so asking again gives the same error without another walk.
  entries_.emplace(std::string(name), result);
  return result;
}

Result<Context> Escaper::Specialise(const std::string& name, Context c, const Tree*& out, int line,
                                    const std::string& from) {
  // The starting context is part of the key: a template called from HTML text and from a script
  // gets two copies, each with its own escaping.
  auto key = std::make_pair(name, c.Key());
  if (auto it = specs_.find(key); it != specs_.end()) {
    out = it->second.tree.get();
    if (!it->second.done) {
      // The template is calling itself, directly or through others, and its end is not known yet.
      // It is assumed to end where it started, which is checked once its walk is over.
      it->second.assumed = true;
      return c;
    }
    return it->second.end;
  }
  auto src = trees_.find(name);
  if (src == trees_.end()) {
    return Fail(TemplateError(from.empty() ? name : from, line, "no such template \"" + name + "\""));
  }
  if (depth_ >= kMaxCallDepth) return Fail(TemplateError(from, line, "template calls nested too deeply"));
  // spec is used again after List, which may add to specs_, so that container must keep references
  // valid as it grows.
  Spec& spec = specs_[key];
  made_.push_back(key);
  spec.tree = std::make_unique<Tree>(*src->second);
  out = spec.tree.get();
  ++depth_;
  auto end = List(spec.tree->root, c, *spec.tree);
  --depth_;
  if (!end) return end;
  spec.end = *end;
  spec.done = true;
  if (spec.assumed && *end != c) {
    return Fail(TemplateError(spec.tree->source, spec.tree->line,
                              "cannot compute output context for template \"" + name + "\""));
  }
  return *end;
}

Result<Context> Escaper::List(std::vector<Node>& nodes, Context c, const Tree& t) {
  for (Node& n : nodes) {
    auto next = One(n, c, t);
    if (!next) return next;
    c = *next;
  }
  return c;
}

Result<Context> Escaper::One(Node& n, Context c, const Tree& t) {
  switch (n.kind) {
    case Node::Kind::kText: {
      // Scan appends, and a {{range}} body may be walked twice, so text from an earlier walk must
      // go first.
      n.text.clear();
      auto next = Scan(c, n.raw, n.text);
      if (!next) return Fail(TemplateError(t.source, n.line, next.error().Text()));
      return next;
    }
    case Node::Kind::kAction: return Action(n, c, t);
    case Node::Kind::kIf:
    case Node::Kind::kWith:
    case Node::Kind::kRange: return Branch(n, c, t);
    case Node::Kind::kTemplate: return Specialise(n.raw, c, n.target, n.line, t.source);
  }
  return c;
}

Result<Context> Escaper::Action(Node& n, Context c, const Tree& t) {
  auto fail = [&](const std::string& why) {
    return Fail(TemplateError(t.source, n.line, "{{" + n.pipe->src + "}} " + why));
  };
  // A declaration writes nothing and leaves the page where it is.
  if (!n.pipe->decl.empty()) {
    n.esc = Esc::kDrop;
    return c;
  }
  if (c.st == St::kAttrName) return fail("appears in an attribute name");
  if (c.st == St::kAfterName) c.st = St::kTag;
  // href={{.u}} becomes an unquoted URL value: kSpace gives kHtmlNoSpace, and kNone as the URL
  // part gives kUrlFilter.
  if (c.st == St::kBeforeValue) c = Nudge(c);
  n.layer = LayerOf(c.delim);
  switch (c.st) {
    case St::kText: n.esc = Esc::kHtml; break;
    case St::kRcdata:
      n.esc = Esc::kPlain;
      n.layer = Layer::kHtml;
      break;
    case St::kHtmlCmt:
    case St::kJsLineCmt:
    case St::kJsBlockCmt:
    case St::kCssCmt: n.esc = Esc::kDrop; break;
    case St::kTag:
      n.esc = Esc::kAttrName;
      c.st = St::kAfterName;
      // The name is not known before the template runs, so a value after it is read as plain
      // attribute text.
      c.attr = AttrKind::kPlain;
      break;
    case St::kAttr: n.esc = Esc::kPlain; break;
    case St::kUrl:
    case St::kCssUrl:
    case St::kCssDqUrl:
    case St::kCssSqUrl:
      switch (c.url) {
        case UrlPart::kNone: n.esc = Esc::kUrlFilter; break;
        case UrlPart::kPreQuery: n.esc = Esc::kUrlNorm; break;
        case UrlPart::kQuery: n.esc = Esc::kUrlQuery; break;
        case UrlPart::kUnknown: return fail("appears in an ambiguous context within a URL");
      }
      break;
    case St::kJs:
      n.esc = Esc::kJsVal;
      // The inserted value is an operand, so in {{.n}} / 2 the '/' divides.
      c.js = JsCtx::kDivOp;
      break;
    case St::kJsDq:
    case St::kJsSq: n.esc = Esc::kJsStr; break;
    case St::kJsBq: return fail("appears in a JS template literal");
    case St::kJsRe:
    case St::kJsReClass: n.esc = Esc::kJsRe; break;
    case St::kCss: n.esc = Esc::kCssVal; break;
    case St::kCssDq:
    case St::kCssSq: n.esc = Esc::kCssStr; break;
    default: return fail("appears in an unexpected context " + c.Describe());
  }
  return c;
}

Result<Context> Escaper::Branch(Node& n, Context c, const Tree& t) {
  const char* what = n.kind == Node::Kind::kIf ? "{{if}}" : n.kind == Node::Kind::kWith ? "{{with}}" : "{{range}}";
  auto mismatch = [&](Context a, Context b) {
    return Fail(TemplateError(t.source, n.line,
                              std::string(what) + " branches end in different contexts: " + a.Describe() + ", " +
                                  b.Describe()));
  };
  auto body = List(n.list, c, t);
  if (!body) return body;
  Context after = *body;
  if (n.kind == Node::Kind::kRange) {
    // The body may run again from where it ended, or not at all.
    auto loop = Join(*body, c);
    if (!loop) return mismatch(c, *body);
    // In href="/p{{range .}}?a{{end}}" the body goes from kPreQuery to kQuery, so the joined state
    // is kUnknown. The second walk starts there, ends in kQuery and joins to kUnknown again, which
    // is stable. It also replaces the marks of the first walk.
    if (*loop != c) {
      auto again = List(n.list, *loop, t);
      if (!again) return again;
      auto fixed = Join(*again, *loop);
      if (!fixed || *fixed != *loop) return mismatch(*loop, *again);
    }
    after = *loop;
  }
  // Without an {{else}}, the path not taken leaves the page where it was.
  Context other = c;
  if (!n.else_list.empty()) {
    auto e = List(n.else_list, c, t);
    if (!e) return e;
    other = *e;
  }
  auto joined = Join(after, other);
  if (!joined) return mismatch(after, other);
  return *joined;
}

}  // namespace qv::tmpl::internal
