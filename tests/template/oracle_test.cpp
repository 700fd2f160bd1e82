// test-labels: peers
// The engine's escaping beside Go's html/template, run as a black box by a
// small Go program (tests/template/oracle/render.go) over the same table of
// templates and values. Equal bytes pass; every difference must be listed
// below with the reason it is as safe, and a listed difference that is gone
// fails too, so the list stays true.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "base/json/writer.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "hostile_table.h"
#include "template/template.h"

namespace qv::tmpl {
namespace {

using namespace std::chrono_literals;

// Renders the same cases with this engine and with a Go program and compares the bytes. The cases
// go out as one JSON array, and the answers come back as one line per case in the same order, so
// position alone ties an answer to its case. A case's name plays no part in the exchange; it is
// the key under which a difference is looked up in the accepted list. Names must therefore be
// unique and stay in step with that list.
struct Case {
  std::string name;
  std::string text;
  Value value;
};

// Yields 255 cases: 200 from crossing the shared tables, 48 from six other kinds of value in eight
// places, and 7 with markup of their own. Names read "place/value", "place/kind" or "markup_name".
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const auto& p : testing::Places()) {
    for (const auto& v : testing::HostileValues()) cases.push_back({std::string(p.name) + "/" + v.name, p.text, v.value});
  }
  const Value list = List{1, "<b>", true};
  // The value holds a closing script tag, which would end the script element early if it were
  // written raw inside one.
  const Value map = Map{{"k", "</script>"}, {"n", 2}};
  const Value trusted = Value::Trusted("<b>\"bold\"</b>");
  const std::pair<const char*, Value> kinds[] = {
      {"int", 42}, {"negative", -7}, {"bool", true}, {"list", list}, {"map", map}, {"trusted", trusted}};
  for (const auto& [kind, value] : kinds) {
    for (const char* place : {"text", "attr_dq", "script", "onclick", "script_dq", "title", "url", "url_query"}) {
      for (const auto& p : testing::Places()) {
        // The fragment is found by its name in the shared table, so a place renamed there would
        // drop its cases here without an error.
        if (std::string(p.name) == place) cases.push_back({std::string(place) + "/" + kind, p.text, value});
      }
    }
  }
  // Places the markup around them decides.
  const std::pair<const char*, const char*> markup[] = {
      {"two_queries", "<a href=\"/x?a={{.}}&b={{.}}\">"},
      {"after_value", "<p title={{.}} class=x>{{.}}</p>"},
      {"script_comments", "<script>// {{.}}\nvar x = {{.}}; /* {{.}} */</script>"},
      {"division", "<script>var v = {{.}} / 2;</script>"},
      {"css_url", "<p style=\"background: url('{{.}}')\">"},
      {"entity_quotes", "<p onclick=\"f(&quot;{{.}}&quot;)\">"},
      {"branches", "{{if .}}<b>{{.}}</b>{{else}}<i>none</i>{{end}}"},
  };
  for (const auto& [name, text] : markup) {
    // One value with a tag, both kinds of quote and an ampersand, so a single render tries the
    // characters that matter in these places.
    cases.push_back({std::string("markup_") + name, text, Value("<script>\"'&")});
  }
  return cases;
}

// Wraps a value in an object with one member whose key tells its kind, recursing into lists and
// maps: the list of 1, "<b>" and true becomes {"list":[{"int":1},{"hex":"3c623e"},{"bool":true}]}.
// The key is what separates plain text from trusted HTML, which may hold the same bytes.
void WriteValue(json::Writer& w, const Value& v) {
  // Text travels as hex because JSON strings cannot carry malformed UTF-8 such as the byte 0xff.
  // Reading each byte as unsigned gives ff for it whatever the sign of char.
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  w.BeginObject();
  switch (v.kind()) {
    case Value::Kind::kText: w.Key("hex"); w.String(hex(v.text())); break;
    case Value::Kind::kHtml: w.Key("html"); w.String(hex(v.text())); break;
    case Value::Kind::kInt: w.Key("int"); w.Int(v.integer()); break;
    case Value::Kind::kBool: w.Key("bool"); w.Bool(v.boolean()); break;
    case Value::Kind::kList:
      w.Key("list");
      w.BeginArray();
      for (const Value& e : v.list()) WriteValue(w, e);
      w.EndArray();
      break;
    case Value::Kind::kMap:
      w.Key("map");
      w.BeginObject();
      for (const auto& [k, e] : v.map()) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      break;
    // A kind without a form fails the test but still leaves a complete, empty object, so the JSON
    // stays well formed.
    default: ADD_FAILURE() << "no oracle form for " << v.KindName();
  }
  w.EndObject();
}

// Turns two digits at a time into one byte, so "3c62" gives "<b"; an empty line gives an empty
// string. std::stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Differences from the oracle, each with why ours is as safe.
const std::map<std::string, const char*>& Accepted() {
  static const char* const kUtf8 =
      "malformed UTF-8 becomes U+FFFD (or its escape) instead of passing through, so the page stays valid UTF-8";
  // Keys are exact case names, so an entry covers one place with one value. "url/invalid_utf8" is
  // not listed, for example, and has to match the oracle byte for byte.
  static const std::map<std::string, const char*> accepted = {
      {"text/invalid_utf8", kUtf8},
      {"attr_dq/invalid_utf8", kUtf8},
      {"attr_sq/invalid_utf8", kUtf8},
      {"attr_unquoted/invalid_utf8", kUtf8},
      {"script_dq/invalid_utf8", kUtf8},
      {"script_sq/invalid_utf8", kUtf8},
      {"script_regexp/invalid_utf8", kUtf8},
      {"style/invalid_utf8", kUtf8},
      {"style_attr/invalid_utf8", kUtf8},
      {"style_string/invalid_utf8", kUtf8},
      {"title/invalid_utf8", kUtf8},
      {"textarea/invalid_utf8", kUtf8},
      {"attr_unquoted/nul",
       "NUL is written as U+FFFD itself, not as its character reference: the same character to the browser, and "
       "neither ends the value"},
      {"style/line_separators", "the style value filter admits ASCII letters, digits and a few marks only"},
      {"style_attr/line_separators", "the style value filter admits ASCII letters, digits and a few marks only"},
      {"style_string/line_separators", "U+2028 and U+2029 are escaped in style strings too"},
      {"style_string/nul", "NUL is escaped as U+FFFD, which is what a style parser reads \\0 as"},
      {"style_string/web_url", "'?' and '=' are escaped in style strings too"},
      {"markup_script_comments",
       "script comments stay in the output (the values in them are left out, as Go's are), where Go also "
       "removes the comments' text"},
      {"attr_dq/trusted",
       "trusted HTML outside HTML text is escaped as text, where Go strips its tags; neither lets markup through"},
  };
  return accepted;
}

TEST(TemplateOracle, EscapingAsSafeAsGo) {
  fixtures::TempDir dir("template-oracle");
  std::vector<Case> cases = Cases();
  json::Writer w;
  w.BeginArray();
  for (const Case& c : cases) {
    w.BeginObject();
    w.Key("template");
    w.String(c.text);
    w.Key("value");
    WriteValue(w, c.value);
    w.EndObject();
  }
  w.EndArray();
  std::string input = dir.Write("cases.json", w.text());

  // The Go build cache sits in the build tree, so later runs start at once.
  auto go = fixtures::ChildProcess::Start(
      {"go", "run", std::string(QV_SOURCE_DIR) + "/tests/template/oracle/render.go", input},
      {.env = {"GOCACHE=" + std::string(QV_BINARY_DIR) + "/go-cache", "GOPATH=" + dir.File("gopath"),
               "GO111MODULE=off", "GOFLAGS=", "CGO_ENABLED=0"}});
  ASSERT_TRUE(go) << go.error().Text();
  // The limit covers compiling the Go program as well as running it, which takes longest while the
  // build cache is still empty.
  auto status = (*go)->Wait(180s);
  ASSERT_TRUE(status) << "the Go oracle did not finish";
  ASSERT_EQ(*status, 0) << (*go)->Stderr();

  std::istringstream lines((*go)->Stdout());
  std::string line;
  size_t i = 0;
  // The index counts cases and answer lines together and stops when either runs out; the check
  // after the loop reports an answer that was too short.
  for (; std::getline(lines, line) && i < cases.size(); ++i) {
    const Case& c = cases[i];
    Set set("t");
    ASSERT_FALSE(set.Parse(c.text));
    std::string ours;
    Error err = set.Execute(ours, "t", c.value);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // An answer starting with "error" is kept as it stands. It cannot be mistaken for hex, since
    // 'r' is not a hex digit, and it then counts as a difference like other unequal bytes.
    std::string theirs = line.rfind("error", 0) == 0 ? line : FromHex(line);
    // The comparisons below use EXPECT, so one run reports all the unexpected differences; a case
    // that fails to parse or render here ends the test at once.
    auto accepted = Accepted().find(c.name);
    if (ours == theirs) {
      EXPECT_EQ(accepted, Accepted().end()) << c.name << " is listed as a difference but matches the oracle";
    } else {
      EXPECT_NE(accepted, Accepted().end()) << c.name << " differs from the oracle\n  ours:   " << ours
                                             << "\n  oracle: " << theirs;
    }
  }
  EXPECT_EQ(i, cases.size()) << "the oracle answered fewer cases";
}

}  // namespace
}  // namespace qv::tmpl
