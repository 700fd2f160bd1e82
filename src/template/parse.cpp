/*
 * Turns template source into trees in two passes: Lexer cuts the whole text into tokens, then
 * Parser builds nodes from them by recursive descent. Parser::Run collects the page's own items in
 * the first tree and appends a tree for each definition; Item reads one text or action, and calls
 * Control for blocks and Pipeline for expressions. Both passes stop at the first error. Variables
 * and functions are resolved while parsing, so an unknown name is reported before anything runs.
 */
#include "template/parse.h"

#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qv::tmpl::internal {
namespace {

// Nesting of control structures and parentheses, bounded so that a hostile
// or broken source cannot exhaust the stack of a small task thread.
constexpr int kMaxDepth = 64;

// kText is page text between actions; the others come from inside an action, bracketed by kOpen
// and kClose, except the closing kEof. Keywords, true, false and nil are plain kIdent here and are
// told apart by the parser.
enum class Tok : uint8_t {
  kText, kOpen, kClose, kIdent, kField, kDot, kVar, kString, kNumber,
  kPipe, kLParen, kRParen, kComma, kDeclare, kAssign, kEof
};

// Which fields hold something depends on kind: for `$x.A.B` text is `$x` and path is A, B, while a
// number fills only number.
struct Token {
  Tok kind;
  int line;
  std::string text;               // text, identifier, variable name, decoded string
  std::vector<std::string> path;  // fields
  int64_t number = 0;
  // Lets the parser tell `(f).X`, a field of the result, from `(f) .X`, two operands.
  bool spaced = false;  // white space before it
  size_t pos = 0;  // in the source, for action texts
};

Token Make(Tok kind, int line, std::string text, size_t pos = 0) {
  Token t;
  t.kind = kind;
  t.line = line;
  t.text = std::move(text);
  t.pos = pos;
  return t;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII only, and the underscore counts, so names may hold it.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Alternates between page text and actions. line_ is moved on by the newlines in what has been
// read, so tokens and errors can take their line from it.
class Lexer {
 public:
  // source is only the name used in errors. Both views are kept without copying, so their text
  // must outlive the lexer.
  Lexer(std::string_view source, std::string_view text) : source_(source), s_(text) {}

  // As an example, `a {{- 1 -}} b` gives text `a`, open, number 1, close, text `b`, end. pos may
  // equal the size after a final action; that last round finds no text and leaves the loop.
  Error Run(std::vector<Token>& out) {
    size_t pos = 0;
    bool trim_next = false;
    while (pos <= s_.size()) {
      size_t open = s_.find("{{", pos);
      size_t text_end = open == std::string_view::npos ? s_.size() : open;
      // The minus trims only when white space follows it, so `{{-3}}` is still the number minus
      // three.
      bool trim_left = open != std::string_view::npos && open + 3 < s_.size() && s_[open + 2] == '-' &&
                       IsSpace(s_[open + 3]);
      std::string_view text = s_.substr(pos, text_end - pos);
      // Line and count are taken before trimming: trimmed newlines still move later lines on, and
      // the token carries the line where the untrimmed text began.
      int text_line = line_;
      Count(text);
      // Set by the action or comment just before this text, both of which store it anew as they
      // end.
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text.remove_prefix(k);
      }
      if (trim_left) {
        size_t k = text.size();
        while (k > 0 && IsSpace(text[k - 1])) --k;
        text = text.substr(0, k);
      }
      if (!text.empty()) out.push_back(Make(Tok::kText, text_line, std::string(text)));
      if (open == std::string_view::npos) break;
      pos = open + 2;
      if (trim_left) {
        // The white space after the minus is skipped along with it and may itself be a newline.
        Count(s_.substr(open + 3, 1));
        pos += 2;
      }
      // A comment is the whole action.
      size_t c = pos;
      // Recognised only directly after the opening delimiter and its trim mark. A comment leaves
      // no token, so the texts on either side of it become separate text tokens.
      if (s_.compare(c, 2, "/*") == 0) {
        size_t close = s_.find("*/", c + 2);
        if (close == std::string_view::npos) return Err("unclosed comment");
        Count(s_.substr(c, close - c));
        size_t after = close + 2;
        if (s_.compare(after, 2, "}}") == 0) {
          trim_next = false;
          pos = after + 2;
        } else if (after < s_.size() && IsSpace(s_[after]) && s_.compare(after + 1, 3, "-}}") == 0) {
          // The same trimming close as for other actions: one white space and then `-}}`, four
          // characters in all.
          trim_next = true;
          pos = after + 4;
        } else {
          return Err("comment ends before closing delimiter");
        }
        continue;
      }
      out.push_back(Make(Tok::kOpen, line_, "", open));
      Error err = Action(out, pos, trim_next);
      if (err) return err;
    }
    // The list is never empty and ends with kEof; Peek and Next in the parser rely on both.
    out.push_back(Make(Tok::kEof, line_, ""));
    return {};
  }

 private:
  void Count(std::string_view t) {
    for (char ch : t) line_ += ch == '\n';
  }
  Error Err(const std::string& text) const { return TemplateError(std::string(source_), line_, text); }

  // Lexes an action's content from pos up to its closing delimiter.
  Error Action(std::vector<Token>& out, size_t& pos, bool& trim_next) {
    // The first token counts as spaced, as if the delimiter were white space.
    bool spaced = true;
    for (;;) {
      if (pos >= s_.size()) return Err("unclosed action");
      char ch = s_[pos];
      if (IsSpace(ch)) {
        // A trimming close needs white space before its minus. In `{{3-}}` the minus is neither
        // that nor a sign before a digit, so it is an unexpected character.
        if (s_.compare(pos + 1, 3, "-}}") == 0) {
          Count(s_.substr(pos, 1));
          out.push_back(Make(Tok::kClose, line_, "", pos));
          pos += 4;
          trim_next = true;
          return {};
        }
        Count(s_.substr(pos, 1));
        ++pos;
        spaced = true;
        continue;
      }
      if (s_.compare(pos, 2, "}}") == 0) {
        out.push_back(Make(Tok::kClose, line_, "", pos));
        pos += 2;
        trim_next = false;
        return {};
      }
      // The kind is a placeholder; each branch below sets its own or returns an error.
      Token t = Make(Tok::kEof, line_, "", pos);
      t.spaced = spaced;
      spaced = false;
      if (ch == '|') {
        t.kind = Tok::kPipe;
        ++pos;
      } else if (ch == '(') {
        t.kind = Tok::kLParen;
        ++pos;
      } else if (ch == ')') {
        t.kind = Tok::kRParen;
        ++pos;
      } else if (ch == ',') {
        t.kind = Tok::kComma;
        ++pos;
      } else if (ch == ':' && s_.compare(pos, 2, ":=") == 0) {
        t.kind = Tok::kDeclare;
        pos += 2;
      } else if (ch == '=') {
        t.kind = Tok::kAssign;
        ++pos;
      } else if (ch == '"') {
        t.kind = Tok::kString;
        if (Error err = Quoted(pos, t.text)) return err;
      } else if (ch == '`') {
        // A raw string has no escapes and may span lines, so its newlines are counted; a quoted
        // string may not contain one.
        size_t close = s_.find('`', pos + 1);
        if (close == std::string_view::npos) return Err("unterminated raw quoted string");
        t.kind = Tok::kString;
        t.text = std::string(s_.substr(pos + 1, close - pos - 1));
        Count(t.text);
        pos = close + 1;
      } else if (ch == '.' && pos + 1 < s_.size() && IsAlnum(s_[pos + 1]) && !IsDigit(s_[pos + 1])) {
        t.kind = Tok::kField;
        Path(pos, t.path);
      } else if (ch == '.') {
        t.kind = Tok::kDot;
        ++pos;
      } else if (ch == '$') {
        t.kind = Tok::kVar;
        // A lone `$` is a valid name, so `$.Title` gives the text `$` with the path Title.
        size_t k = pos + 1;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        t.text = std::string(s_.substr(pos, k - pos));
        pos = k;
        Path(pos, t.path);
      } else if (IsDigit(ch) || ((ch == '-' || ch == '+') && pos + 1 < s_.size() && IsDigit(s_[pos + 1]))) {
        t.kind = Tok::kNumber;
        if (Error err = Number(pos, t.number)) return err;
      } else if (IsAlnum(ch)) {
        t.kind = Tok::kIdent;
        size_t k = pos;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        t.text = std::string(s_.substr(pos, k - pos));
        pos = k;
      } else {
        std::string shown = ch >= 0x20 && ch < 0x7f ? std::string(1, ch) : fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
        return Err("unexpected \"" + shown + "\" in action");
      }
      // Taken again after the token was read, so a raw string over several lines carries the line
      // it ends on.
      t.line = line_;
      out.push_back(std::move(t));
    }
  }

  // Fields directly after a term: .A.B
  void Path(size_t& pos, std::vector<std::string>& path) {
    while (pos + 1 < s_.size() && s_[pos] == '.' && IsAlnum(s_[pos + 1]) && !IsDigit(s_[pos + 1])) {
      size_t k = pos + 1;
      while (k < s_.size() && IsAlnum(s_[k])) ++k;
      path.emplace_back(s_.substr(pos + 1, k - pos - 1));
      pos = k;
    }
  }

  // Takes all letters, digits and dots that follow, so `12ab` or `1.5` is one bad number rather
  // than a number and something else. `0x` gives base 16; a leading zero alone does not change the
  // base, so `010` is ten.
  Error Number(size_t& pos, int64_t& value) {
    size_t k = pos;
    if (s_[k] == '-' || s_[k] == '+') ++k;
    while (k < s_.size() && (IsAlnum(s_[k]) || s_[k] == '.')) ++k;
    std::string_view lit = s_.substr(pos, k - pos);
    pos = k;
    std::string_view digits = lit;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The size is read unsigned and apart from its sign, because the negative range reaches one
    // further: 2^63 is allowed only with a minus.
    uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || u > limit) {
      return Err("bad number syntax: \"" + std::string(lit) + "\"");
    }
    // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t. For 5, 0 -
    // u wraps to 2^64 - 5, which converts to -5.
    value = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return {};
  }

  // Decodes a quoted string into out and leaves pos after the closing quote. pos is left alone on
  // an error.
  Error Quoted(size_t& pos, std::string& out) {
    size_t k = pos + 1;
    for (;;) {
      if (k >= s_.size() || s_[k] == '\n') return Err("unterminated quoted string");
      char ch = s_[k];
      if (ch == '"') break;
      if (ch != '\\') {
        out += ch;
        ++k;
        continue;
      }
      if (k + 1 >= s_.size()) return Err("unterminated quoted string");
      char e = s_[k + 1];
      k += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x':
        case 'u':
        case 'U': {
          // The number of hex digits is fixed, and from_chars must use all of them: `\x4g` fails
          // instead of being read as 4.
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (k + n > s_.size()) return Err("invalid escape in quoted string");
          uint32_t cp = 0;
          auto [p, ec] = std::from_chars(s_.data() + k, s_.data() + k + n, cp, 16);
          if (ec != std::errc() || p != s_.data() + k + n) return Err("invalid escape in quoted string");
          k += n;
          if (e == 'x') {
            out += static_cast<char>(cp);
          } else {
            // Surrogates and values past the last code point have no UTF-8 form; AppendUtf8 does
            // not check for them.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return Err("invalid escape in quoted string");
            AppendUtf8(out, cp);
          }
          break;
        }
        default: return Err("invalid escape in quoted string");
      }
    }
    pos = k + 1;
    return {};
  }

  // Splits the value into groups of six bits, highest first, behind a lead byte that tells the
  // length. U+20AC takes the third branch and gives E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view source_;
  std::string_view s_;
  int line_ = 1;
};

// Looked at only after the caller's functions, so a function registered under one of these names
// takes its place.
const struct {
  const char* name;
  Builtin id;
} kBuiltins[] = {
    {"and", Builtin::kAnd}, {"or", Builtin::kOr},       {"not", Builtin::kNot},         {"len", Builtin::kLen},
    {"index", Builtin::kIndex}, {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
    {"eq", Builtin::kEq},   {"ne", Builtin::kNe},       {"lt", Builtin::kLt},           {"le", Builtin::kLe},
    {"gt", Builtin::kGt},   {"ge", Builtin::kGe},
};

// Works through the tokens once, looking ahead by a few and never going back. Functions that
// return an error leave depth_ and vars_ as they are, since an error ends the parse.
class Parser {
 public:
  Parser(std::string_view source, std::string_view text, const FuncMap& funcs, const std::vector<Token>& toks)
      : source_(source), text_(text), funcs_(funcs), t_(toks) {}

  // The page's own tree is named after the source and comes first, even when it stays empty.
  // Definitions follow in the order in which they end; two of the same name are both kept.
  Error Run(std::vector<std::shared_ptr<Tree>>& trees) {
    auto top = std::make_shared<Tree>();
    top->name = std::string(source_);
    top->source = top->name;
    trees.push_back(top);
    for (;;) {
      const Token& tok = Peek();
      if (tok.kind == Tok::kEof) return {};
      // Definitions are taken here, before Item, so they are allowed only at the top level; inside
      // a block or another definition Item refuses them.
      if (tok.kind == Tok::kOpen && Peek(1).kind == Tok::kIdent && Peek(1).text == "define") {
        Next();
        Next();
        if (Error err = Define(trees)) return err;
        continue;
      }
      std::string stop;
      if (Error err = Item(top->root, stop)) return err;
      // Outside a block there is nothing for an end or else to close.
      if (!stop.empty()) return Err(Peek().line, "unexpected {{" + stop + "}}");
    }
  }

 private:
  // Looking past the end gives the final kEof again, so callers may look ahead without a bounds
  // check.
  const Token& Peek(size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  // The reference stays valid while parsing goes on, since the token list does not change; callers
  // keep using it after further calls.
  const Token& Next() { return t_[std::min(i_++, t_.size() - 1)]; }
  Error Err(int line, const std::string& text) const { return TemplateError(std::string(source_), line, text); }
  Error Unexpected(const Token& tok, const char* where) const {
    if (tok.kind == Tok::kEof) return Err(tok.line, "unexpected EOF");
    return Err(tok.line, std::string("unexpected ") + Describe(tok) + " in " + where);
  }
  static std::string Describe(const Token& tok) {
    switch (tok.kind) {
      case Tok::kClose: return "\"}}\"";
      case Tok::kIdent: return "<" + tok.text + ">";
      case Tok::kPipe: return "\"|\"";
      case Tok::kLParen: return "\"(\"";
      case Tok::kRParen: return "\")\"";
      case Tok::kComma: return "\",\"";
      case Tok::kDeclare: return "\":=\"";
      case Tok::kAssign: return "\"=\"";
      case Tok::kString: return "quoted string";
      case Tok::kNumber: return "number";
      case Tok::kText: return "text";
      default: return "token";
    }
  }

  Error Expect(Tok kind, const char* where) {
    if (Peek().kind != kind) return Unexpected(Peek(), where);
    Next();
    return {};
  }

  Error Define(std::vector<std::shared_ptr<Tree>>& trees) {
    const Token& name = Peek();
    if (name.kind != Tok::kString) return Unexpected(name, "define clause");
    Next();
    if (Error err = Expect(Tok::kClose, "define clause")) return err;
    auto tree = std::make_shared<Tree>();
    tree->name = name.text;
    tree->source = std::string(source_);
    tree->line = name.line;
    // A definition sees only its own variables (and $).
    std::vector<std::string> outer = std::exchange(vars_, {});
    std::string stop;
    if (Error err = List(tree->root, stop)) return err;
    vars_ = std::move(outer);
    // List stops at else as well, but a definition has no second branch.
    if (stop != "end") return Err(Peek().line, "unexpected {{" + stop + "}} in define");
    if (Error err = Expect(Tok::kClose, "end")) return err;
    trees.push_back(tree);
    return {};
  }

  // Items until {{end}} or {{else}}; `stop` names which (its "}}" not yet read).
  Error List(std::vector<Node>& out, std::string& stop) {
    stop.clear();
    // Lists and pipelines share this counter, so an action inside 64 nested lists is already one
    // level too deep.
    if (++depth_ > kMaxDepth) return Err(Peek().line, "template nested too deeply");
    for (;;) {
      // The source ended before the block's {{end}}.
      if (Peek().kind == Tok::kEof) return Err(Peek().line, "unexpected EOF");
      if (Error err = Item(out, stop)) return err;
      if (!stop.empty()) {
        --depth_;
        return {};
      }
    }
  }

  // One text or action; on {{end}}/{{else}} sets stop instead.
  Error Item(std::vector<Node>& out, std::string& stop) {
    const Token& tok = Next();
    if (tok.kind == Tok::kText) {
      Node n;
      n.kind = Node::Kind::kText;
      n.line = tok.line;
      // Both start out the same: Exec prints text, while Tree::Empty looks at raw.
      n.raw = tok.text;
      n.text = tok.text;
      out.push_back(std::move(n));
      return {};
    }
    if (tok.kind != Tok::kOpen) return Unexpected(tok, "template");
    int line = Peek().line;
    const Token& kw = Peek();
    if (kw.kind == Tok::kIdent) {
      if (kw.text == "end" || kw.text == "else") {
        stop = kw.text;
        Next();
        // After an else the next token may be an `if`, so it is left for Control to judge; an end
        // can only be followed by the closing delimiter.
        if (stop == "end" && Peek().kind != Tok::kClose) return Unexpected(Peek(), "end");
        return {};
      }
      if (kw.text == "if" || kw.text == "with" || kw.text == "range") {
        std::string which = kw.text;
        Next();
        Node n;
        if (Error err = Control(which, line, n)) return err;
        out.push_back(std::move(n));
        return {};
      }
      if (kw.text == "template") {
        Next();
        Node n;
        n.kind = Node::Kind::kTemplate;
        n.line = line;
        if (Peek().kind != Tok::kString) return Unexpected(Peek(), "template clause");
        // Only the name is stored, so a template may be called before it is defined or without
        // being defined in this source.
        n.raw = Next().text;
        if (Peek().kind != Tok::kClose) {
          std::shared_ptr<Pipe> p;
          // The argument may not declare variables: they would have no list to be visible in.
          if (Error err = Pipeline(p, false, "template clause")) return err;
          n.pipe = p;
        }
        return Finish(out, std::move(n), "template clause");
      }
      if (kw.text == "define") return Err(line, "unexpected <define> in command");
    }
    Node n;
    n.kind = Node::Kind::kAction;
    n.line = line;
    std::shared_ptr<Pipe> p;
    if (Error err = Pipeline(p, true, "command")) return err;
    n.pipe = p;
    return Finish(out, std::move(n), "command");
  }

  // Adds the node only once its closing delimiter is there.
  Error Finish(std::vector<Node>& out, Node n, const char* where) {
    if (Error err = Expect(Tok::kClose, where)) return err;
    out.push_back(std::move(n));
    return {};
  }

  // if / with / range after the keyword, through its {{end}}.
  Error Control(const std::string& which, int line, Node& n) {
    n.kind = which == "if" ? Node::Kind::kIf : which == "with" ? Node::Kind::kWith : Node::Kind::kRange;
    n.line = line;
    // Noted before the header is parsed, so variables declared in the header are forgotten along
    // with those of the body.
    size_t scope = vars_.size();
    std::shared_ptr<Pipe> p;
    if (Error err = Pipeline(p, true, which.c_str(), which == "range")) return err;
    n.pipe = p;
    if (Error err = Expect(Tok::kClose, which.c_str())) return err;
    std::string stop;
    if (Error err = List(n.list, stop)) return err;
    if (stop == "else") {
      // `{{if .A}}a{{else if .B}}b{{end}}` becomes an if whose else list holds one nested if. The
      // nested call reads the single {{end}} for both, so this one must return without expecting
      // its own.
      if (which == "if" && Peek().kind == Tok::kIdent && Peek().text == "if") {
        int else_line = Peek().line;
        Next();
        Node nested;
        if (Error err = Control("if", else_line, nested)) return err;
        n.else_list.push_back(std::move(nested));
        vars_.resize(scope);
        return {};
      }
      if (Error err = Expect(Tok::kClose, "else")) return err;
      if (Error err = List(n.else_list, stop)) return err;
      // The second list may end only with end, which rules out a second else.
      if (stop != "end") return Err(Peek().line, "expected end; found {{else}}");
    }
    if (Error err = Expect(Tok::kClose, "end")) return err;
    vars_.resize(scope);
    return {};
  }

  // Parses up to a closing delimiter or parenthesis but does not consume it; the caller checks
  // that it is the right one. Only a call with range set accepts two declared names.
  Error Pipeline(std::shared_ptr<Pipe>& out, bool may_declare, const char* where, bool range = false) {
    if (++depth_ > kMaxDepth) return Err(Peek().line, "template nested too deeply");
    size_t start = Peek().pos;
    auto p = std::make_shared<Pipe>();
    // Declarations: $x := / $x = / (range) $i, $v :=
    if (may_declare && Peek().kind == Tok::kVar && Peek().path.empty()) {
      // A variable at the start may also be a plain operand, as in `{{$x}}`, so what follows is
      // checked before anything is consumed.
      Tok after = Peek(1).kind;
      if (after == Tok::kDeclare || after == Tok::kAssign ||
          (range && after == Tok::kComma && Peek(2).kind == Tok::kVar && Peek(3).kind == Tok::kDeclare)) {
        p->decl.push_back(Next().text);
        if (Peek().kind == Tok::kComma) {
          Next();
          p->decl.push_back(Next().text);
        }
        p->assign = Next().kind == Tok::kAssign;
        if (p->assign) {
          if (!Known(p->decl[0])) return Err(Peek().line, "undefined variable \"" + p->decl[0] + "\"");
        }
      }
    }
    for (;;) {
      Command cmd;
      for (;;) {
        const Token& tok = Peek();
        if (tok.kind == Tok::kClose || tok.kind == Tok::kPipe || tok.kind == Tok::kRParen || tok.kind == Tok::kEof) {
          break;
        }
        // Operands need white space between them: `"a""b"` is refused rather than read as two
        // arguments.
        if (!cmd.args.empty() && !tok.spaced) return Unexpected(tok, "operand");
        Arg a;
        if (Error err = Operand(a)) return err;
        cmd.args.push_back(std::move(a));
      }
      // Keeps a command from having no arguments, which Exec::Command relies on when it reads the
      // first. This catches `{{}}` as well as `{{.X | }}`.
      if (cmd.args.empty()) {
        if (Peek().kind == Tok::kEof) return Err(Peek().line, "unclosed action");
        if (p->cmds.empty()) return Err(Peek().line, "missing value for " + std::string(where));
        return Err(Peek().line, "missing value for command");
      }
      // nil may be an argument, as in `eq .X nil`, but not a command by itself.
      if (cmd.args[0].kind == Arg::Kind::kLiteral && cmd.args[0].literal.none() && cmd.args.size() == 1) {
        return Err(Peek().line, "nil is not a command");
      }
      p->cmds.push_back(std::move(cmd));
      if (Peek().kind != Tok::kPipe) break;
      Next();
    }
    // Names become known only after the pipeline is parsed, so the second `$x` in `$x := $x` means
    // an outer variable or is an error. Eval binds in the same order.
    if (!p->decl.empty() && !p->assign) {
      for (const auto& v : p->decl) vars_.push_back(v);
    }
    size_t end = Peek().kind == Tok::kEof ? text_.size() : Peek().pos;
    std::string_view src = text_.substr(start, end > start ? end - start : 0);
    while (!src.empty() && IsSpace(src.back())) src.remove_suffix(1);
    p->src = std::string(src);
    // Kept for error texts only and held to 60 bytes: a longer pipeline keeps its first 57 and
    // gets three dots.
    if (p->src.size() > 60) p->src = p->src.substr(0, 57) + "...";
    out = std::move(p);
    --depth_;
    return {};
  }

  bool Known(const std::string& var) const {
    // `$` is bound by Exec at the start of each template, so it needs no declaration.
    if (var == "$") return true;
    for (const auto& v : vars_) {
      if (v == var) return true;
    }
    return false;
  }

  Error Operand(Arg& a) {
    const Token& tok = Next();
    switch (tok.kind) {
      case Tok::kField:
        a.kind = Arg::Kind::kField;
        a.path = tok.path;
        return {};
      case Tok::kDot:
        a.kind = Arg::Kind::kDot;
        return {};
      case Tok::kVar:
        if (!Known(tok.text)) return Err(tok.line, "undefined variable \"" + tok.text + "\"");
        a.kind = Arg::Kind::kVar;
        a.name = tok.text;
        a.path = tok.path;
        return {};
      case Tok::kString:
        a.kind = Arg::Kind::kLiteral;
        a.literal = Value(tok.text);
        return {};
      case Tok::kNumber:
        a.kind = Arg::Kind::kLiteral;
        a.literal = Value(tok.number);
        return {};
      case Tok::kLParen: {
        std::shared_ptr<Pipe> p;
        if (Error err = Pipeline(p, false, "parenthesized pipeline")) return err;
        if (Peek().kind != Tok::kRParen) return Unexpected(Peek(), "parenthesized pipeline");
        Next();
        a.kind = Arg::Kind::kPipe;
        a.pipe = p;
        // A field directly after the parenthesis belongs to the result, as in `(index .L 0).Name`;
        // after a space it is left to be the next argument.
        if (Peek().kind == Tok::kField && !Peek().spaced) a.path = Next().path;
        return {};
      }
      case Tok::kIdent: {
        if (tok.text == "true" || tok.text == "false") {
          a.kind = Arg::Kind::kLiteral;
          a.literal = Value(tok.text == "true");
          return {};
        }
        // The literal keeps its default, empty Value, which Pipeline recognises through none().
        if (tok.text == "nil") {
          a.kind = Arg::Kind::kLiteral;
          return {};
        }
        a.kind = Arg::Kind::kFunc;
        a.name = tok.text;
        if (auto it = funcs_.find(tok.text); it != funcs_.end()) {
          // Points into the caller's map, so that entry must stay in place for as long as the tree
          // is used.
          a.fn = &it->second;
          return {};
        }
        for (const auto& b : kBuiltins) {
          if (tok.text == b.name) {
            a.builtin = b.id;
            return {};
          }
        }
        return Err(tok.line, "function \"" + tok.text + "\" not defined");
      }
      default: return Unexpected(tok, "operand");
    }
  }

  std::string_view source_;
  std::string_view text_;
  const FuncMap& funcs_;
  // Borrowed from ParseSource; the nodes copy what they need, so the tokens may go once parsing
  // ends.
  const std::vector<Token>& t_;
  size_t i_ = 0;
  int depth_ = 0;
  // Names visible at this point, including their `$`. Blocks cut the list back when they end, and
  // a definition sets it aside for its own.
  std::vector<std::string> vars_;
};

}  // namespace

// A failure in the lexer leaves trees untouched. One in the parser can leave the page's tree
// partly filled, along with definitions already finished, so on an error the caller should not use
// what was added.
Error ParseSource(std::string_view source, std::string_view text, const FuncMap& funcs,
                  std::vector<std::shared_ptr<Tree>>& trees) {
  std::vector<Token> toks;
  if (Error err = Lexer(source, text).Run(toks)) return err;
  return Parser(source, text, funcs, toks).Run(trees);
}

// True when there is nothing but white space, including no nodes at all. An action makes the tree
// non-empty even if it would print nothing, while comments leave no node and do not count.
bool Tree::Empty() const {
  for (const Node& n : root) {
    if (n.kind != Node::Kind::kText) return false;
    for (char c : n.raw) {
      if (!IsSpace(c)) return false;
    }
  }
  return true;
}

}  // namespace qv::tmpl::internal
