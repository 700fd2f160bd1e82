// The template engine: escaping in every place of a page, the action
// language, definitions, comments and errors.
#include "template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "hostile_table.h"

namespace qv::tmpl {
namespace {

using ::testing::HasSubstr;

// A lambda becomes a std::function at the call and a Function at the return, so the FuncMap
// entries below can be written as plain lambdas.
Function Fn(std::function<Result<Value>(std::span<const Value>)> f) { return f; }

// Parses text as the set "t" and runs it; the output, or "ERROR " and the
// error's text.
std::string Render(std::string_view text, const Value& data = {}, FuncMap funcs = {}) {
  // The name given here heads the error texts ("template: t:1: ...") and is also the template that
  // holds the text outside any define, which is why Execute below asks for "t".
  Set set("t");
  // The functions must be set before Parse, since a name the set does not know is already a parse
  // error ("function \"h_nope\" not defined").
  set.Funcs(std::move(funcs));
  // An Error tests true when it holds a failure, so the same form serves for both steps. Parse
  // errors and run errors come back with the same "ERROR " head.
  if (Error err = set.Parse(text)) return "ERROR " + err.Text();
  std::string out;
  // Output made before a failed run is dropped here. Tests that care about the partial output call
  // Execute on a Set of their own.
  if (Error err = set.Execute(out, "t", data)) return "ERROR " + err.Text();
  return out;
}

// Expected output of each place (hostile_table.h) for each hostile value, in
// the table's order.
const std::map<std::string, std::vector<std::string>>& Expected() {
  // Rows pair with the hostile values by index alone, so a value added or moved in hostile_table.h
  // needs the same change in each list here. One value shows how the place decides: the fourth
  // row, javascript:alert(1), passes unchanged as text, becomes "#ZgotmplZ" at the start of an
  // href, where it would choose the scheme, keeps its colon after "/img/", where it can no longer
  // do so, and has the colon written as %3a in a query. ZgotmplZ stands where a value was refused
  // as a whole.
  static const std::map<std::string, std::vector<std::string>> expected = {
        {"text", {
            "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
            "<p>&#34;dq&#34; &#39;sq&#39;</p>",
            "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>",
            "<p>javascript:alert(1)</p>",
            "<p>data:text/html;base64,PHNjcmlwdD4=</p>",
            "<p>a\u2028b\u2029c</p>",
            "<p>&amp;amp;</p>",
            "<p>a\ufffdb</p>",
            "<p>x\ufffd\ufffdy</p>",
            "<p>https://example.com/a b?c=d&amp;e</p>",
        }},
        {"attr_dq", {
            "<p title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">",
            "<p title=\"&#34;dq&#34; &#39;sq&#39;\">",
            "<p title=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">",
            "<p title=\"javascript:alert(1)\">",
            "<p title=\"data:text/html;base64,PHNjcmlwdD4=\">",
            "<p title=\"a\u2028b\u2029c\">",
            "<p title=\"&amp;amp;\">",
            "<p title=\"a\ufffdb\">",
            "<p title=\"x\ufffd\ufffdy\">",
            "<p title=\"https://example.com/a b?c=d&amp;e\">",
        }},
        {"attr_sq", {
            "<p title='&lt;script&gt;alert(1)&lt;/script&gt;'>",
            "<p title='&#34;dq&#34; &#39;sq&#39;'>",
            "<p title='&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>",
            "<p title='javascript:alert(1)'>",
            "<p title='data:text/html;base64,PHNjcmlwdD4='>",
            "<p title='a\u2028b\u2029c'>",
            "<p title='&amp;amp;'>",
            "<p title='a\ufffdb'>",
            "<p title='x\ufffd\ufffdy'>",
            "<p title='https://example.com/a b?c=d&amp;e'>",
        }},
        {"attr_unquoted", {
            "<p title=&lt;script&gt;alert(1)&lt;/script&gt;>",
            "<p title=&#34;dq&#34;&#32;&#39;sq&#39;>",
            "<p title=&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;>",
            "<p title=javascript:alert(1)>",
            "<p title=data:text/html;base64,PHNjcmlwdD4&#61;>",
            "<p title=a\u2028b\u2029c>",
            "<p title=&amp;amp;>",
            "<p title=a\ufffdb>",
            "<p title=x\ufffd\ufffdy>",
            "<p title=https://example.com/a&#32;b?c&#61;d&amp;e>",
        }},
        {"attr_name", {
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
            "<p ZgotmplZ=\"1\">",
        }},
        {"url", {
            "<a href=\"%3cscript%3ealert%281%29%3c/script%3e\">",
            "<a href=\"%22dq%22%20%27sq%27\">",
            "<a href=\"%3c/script%3e%3cscript%3ealert%281%29%3c/script%3e\">",
            "<a href=\"#ZgotmplZ\">",
            "<a href=\"#ZgotmplZ\">",
            "<a href=\"a%e2%80%a8b%e2%80%a9c\">",
            "<a href=\"&amp;amp;\">",
            "<a href=\"a%00b\">",
            "<a href=\"x%ff%fey\">",
            "<a href=\"https://example.com/a%20b?c=d&amp;e\">",
        }},
        {"url_unquoted", {
            "<a href=%3cscript%3ealert%281%29%3c/script%3e>",
            "<a href=%22dq%22%20%27sq%27>",
            "<a href=%3c/script%3e%3cscript%3ealert%281%29%3c/script%3e>",
            "<a href=#ZgotmplZ>",
            "<a href=#ZgotmplZ>",
            "<a href=a%e2%80%a8b%e2%80%a9c>",
            "<a href=&amp;amp;>",
            "<a href=a%00b>",
            "<a href=x%ff%fey>",
            "<a href=https://example.com/a%20b?c&#61;d&amp;e>",
        }},
        {"url_path", {
            "<img src=\"/img/%3cscript%3ealert%281%29%3c/script%3e\">",
            "<img src=\"/img/%22dq%22%20%27sq%27\">",
            "<img src=\"/img/%3c/script%3e%3cscript%3ealert%281%29%3c/script%3e\">",
            "<img src=\"/img/javascript:alert%281%29\">",
            "<img src=\"/img/data:text/html;base64,PHNjcmlwdD4=\">",
            "<img src=\"/img/a%e2%80%a8b%e2%80%a9c\">",
            "<img src=\"/img/&amp;amp;\">",
            "<img src=\"/img/a%00b\">",
            "<img src=\"/img/x%ff%fey\">",
            "<img src=\"/img/https://example.com/a%20b?c=d&amp;e\">",
        }},
        {"url_query", {
            "<a href=\"/find?q=%3cscript%3ealert%281%29%3c%2fscript%3e\">",
            "<a href=\"/find?q=%22dq%22%20%27sq%27\">",
            "<a href=\"/find?q=%3c%2fscript%3e%3cscript%3ealert%281%29%3c%2fscript%3e\">",
            "<a href=\"/find?q=javascript%3aalert%281%29\">",
            "<a href=\"/find?q=data%3atext%2fhtml%3bbase64%2cPHNjcmlwdD4%3d\">",
            "<a href=\"/find?q=a%e2%80%a8b%e2%80%a9c\">",
            "<a href=\"/find?q=%26amp%3b\">",
            "<a href=\"/find?q=a%00b\">",
            "<a href=\"/find?q=x%ff%fey\">",
            "<a href=\"/find?q=https%3a%2f%2fexample.com%2fa%20b%3fc%3dd%26e\">",
        }},
        {"onclick", {
            "<button onclick=\"go(&#34;\\u003cscript\\u003ealert(1)\\u003c/script\\u003e&#34;)\">",
            "<button onclick=\"go(&#34;\\&#34;dq\\&#34; &#39;sq&#39;&#34;)\">",
            "<button onclick=\"go(&#34;\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e&#34;)\">",
            "<button onclick=\"go(&#34;javascript:alert(1)&#34;)\">",
            "<button onclick=\"go(&#34;data:text/html;base64,PHNjcmlwdD4=&#34;)\">",
            "<button onclick=\"go(&#34;a\\u2028b\\u2029c&#34;)\">",
            "<button onclick=\"go(&#34;\\u0026amp;&#34;)\">",
            "<button onclick=\"go(&#34;a\\u0000b&#34;)\">",
            "<button onclick=\"go(&#34;x\\ufffd\\ufffdy&#34;)\">",
            "<button onclick=\"go(&#34;https://example.com/a b?c=d\\u0026e&#34;)\">",
        }},
        {"script", {
            "<script>var v = \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>",
            "<script>var v = \"\\\"dq\\\" 'sq'\";</script>",
            "<script>var v = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>",
            "<script>var v = \"javascript:alert(1)\";</script>",
            "<script>var v = \"data:text/html;base64,PHNjcmlwdD4=\";</script>",
            "<script>var v = \"a\\u2028b\\u2029c\";</script>",
            "<script>var v = \"\\u0026amp;\";</script>",
            "<script>var v = \"a\\u0000b\";</script>",
            "<script>var v = \"x\\ufffd\\ufffdy\";</script>",
            "<script>var v = \"https://example.com/a b?c=d\\u0026e\";</script>",
        }},
        {"script_dq", {
            "<script>var s = \"\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>",
            "<script>var s = \"\\u0022dq\\u0022 \\u0027sq\\u0027\";</script>",
            "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>",
            "<script>var s = \"javascript:alert(1)\";</script>",
            "<script>var s = \"data:text\\/html;base64,PHNjcmlwdD4=\";</script>",
            "<script>var s = \"a\\u2028b\\u2029c\";</script>",
            "<script>var s = \"\\u0026amp;\";</script>",
            "<script>var s = \"a\\u0000b\";</script>",
            "<script>var s = \"x\\ufffd\\ufffdy\";</script>",
            "<script>var s = \"https:\\/\\/example.com\\/a b?c=d\\u0026e\";</script>",
        }},
        {"script_sq", {
            "<script>var s = '\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>",
            "<script>var s = '\\u0022dq\\u0022 \\u0027sq\\u0027';</script>",
            "<script>var s = '\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>",
            "<script>var s = 'javascript:alert(1)';</script>",
            "<script>var s = 'data:text\\/html;base64,PHNjcmlwdD4=';</script>",
            "<script>var s = 'a\\u2028b\\u2029c';</script>",
            "<script>var s = '\\u0026amp;';</script>",
            "<script>var s = 'a\\u0000b';</script>",
            "<script>var s = 'x\\ufffd\\ufffdy';</script>",
            "<script>var s = 'https:\\/\\/example.com\\/a b?c=d\\u0026e';</script>",
        }},
        {"script_regexp", {
            "<script>var r = /\\u003cscript\\u003ealert\\(1\\)\\u003c\\/script\\u003e/;</script>",
            "<script>var r = /\\u0022dq\\u0022 \\u0027sq\\u0027/;</script>",
            "<script>var r = /\\u003c\\/script\\u003e\\u003cscript\\u003ealert\\(1\\)\\u003c\\/script\\u003e/;</script>",
            "<script>var r = /javascript:alert\\(1\\)/;</script>",
            "<script>var r = /data:text\\/html;base64,PHNjcmlwdD4=/;</script>",
            "<script>var r = /a\\u2028b\\u2029c/;</script>",
            "<script>var r = /\\u0026amp;/;</script>",
            "<script>var r = /a\\u0000b/;</script>",
            "<script>var r = /x\\ufffd\\ufffdy/;</script>",
            "<script>var r = /https:\\/\\/example\\.com\\/a b\\?c=d\\u0026e/;</script>",
        }},
        {"style", {
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
            "<style>p { color: ZgotmplZ }</style>",
        }},
        {"style_attr", {
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
            "<p style=\"color: ZgotmplZ\">",
        }},
        {"style_string", {
            "<style>p { font-family: \"\\3cscript\\3e alert\\28 1\\29\\3c\\2fscript\\3e \" }</style>",
            "<style>p { font-family: \"\\22 dq\\22  \\27sq\\27 \" }</style>",
            "<style>p { font-family: \"\\3c\\2fscript\\3e\\3cscript\\3e alert\\28 1\\29\\3c\\2fscript\\3e \" }</style>",
            "<style>p { font-family: \"#ZgotmplZ\" }</style>",
            "<style>p { font-family: \"#ZgotmplZ\" }</style>",
            "<style>p { font-family: \"a\\2028 b\\2029 c\" }</style>",
            "<style>p { font-family: \"\\26 amp\\3b \" }</style>",
            "<style>p { font-family: \"a\\fffd b\" }</style>",
            "<style>p { font-family: \"x\\fffd\\fffdy\" }</style>",
            "<style>p { font-family: \"https\\3a\\2f\\2f example.com\\2f a b\\3f c\\3d d\\26 e\" }</style>",
        }},
        {"title", {
            "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>",
            "<title>&#34;dq&#34; &#39;sq&#39;</title>",
            "<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>",
            "<title>javascript:alert(1)</title>",
            "<title>data:text/html;base64,PHNjcmlwdD4=</title>",
            "<title>a\u2028b\u2029c</title>",
            "<title>&amp;amp;</title>",
            "<title>a\ufffdb</title>",
            "<title>x\ufffd\ufffdy</title>",
            "<title>https://example.com/a b?c=d&amp;e</title>",
        }},
        {"textarea", {
            "<textarea>&lt;script&gt;alert(1)&lt;/script&gt;</textarea>",
            "<textarea>&#34;dq&#34; &#39;sq&#39;</textarea>",
            "<textarea>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>",
            "<textarea>javascript:alert(1)</textarea>",
            "<textarea>data:text/html;base64,PHNjcmlwdD4=</textarea>",
            "<textarea>a\u2028b\u2029c</textarea>",
            "<textarea>&amp;amp;</textarea>",
            "<textarea>a\ufffdb</textarea>",
            "<textarea>x\ufffd\ufffdy</textarea>",
            "<textarea>https://example.com/a b?c=d&amp;e</textarea>",
        }},
        {"html_comment", {
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
            "<p></p>",
        }},
  };
  return expected;
}

// Runs the full cross of places and hostile values. A place added to the shared table without an
// entry in Expected() fails here instead of being skipped.
TEST(TemplateEscape, HostileValuesInEveryPlace) {
  for (const auto& place : testing::Places()) {
    auto expected = Expected().find(place.name);
    // This has to be an ASSERT, because the lines after it dereference the iterator. The names
    // must match the keys of Expected() exactly.
    ASSERT_NE(expected, Expected().end()) << place.name;
    // The loop indexes the expected list by the position of the hostile value: a shorter list
    // would be read past its end, and a longer one would leave rows unchecked.
    ASSERT_EQ(expected->second.size(), testing::HostileValues().size()) << place.name;
    for (size_t i = 0; i < testing::HostileValues().size(); ++i) {
      const auto& hostile = testing::HostileValues()[i];
      // EXPECT lets the loop go on, so one run reports each failing pair of place and value, named
      // in the message.
      EXPECT_EQ(Render(place.text, Value(hostile.value)), expected->second[i]) << place.name << " / " << hostile.name;
    }
  }
}

// In script code the value's kind picks the literal. Numbers, booleans and null get a space on
// both sides, so 42 after "v = " gives two spaces before it; without them a -7 right after a minus
// sign would read as a decrement. Text, lists, maps and records bring their own delimiters and get
// none. Map keys come out sorted ("b", "a" turns into "a", "b"), which keeps the output stable.
// Trusted HTML has no privilege here and is quoted like other text.
TEST(TemplateEscape, ScriptLiteralsByKind) {
  const struct {
    Value value;
    const char* out;
  } cases[] = {
      {42, "<script>var v =  42 ;</script>"},
      {-7, "<script>var v =  -7 ;</script>"},
      {true, "<script>var v =  true ;</script>"},
      {Value(), "<script>var v =  null ;</script>"},
      {"x", "<script>var v = \"x\";</script>"},
      {List{1, "</script>", false}, "<script>var v = [1,\"\\u003c/script\\u003e\",false];</script>"},
      {Map{{"b", 2}, {"a", "&"}}, "<script>var v = {\"a\":\"\\u0026\",\"b\":2};</script>"},
      {Record{{"Name", "n"}, {"On", true}}, "<script>var v = {\"Name\":\"n\",\"On\":true};</script>"},
      {Value::Trusted("<b>"), "<script>var v = \"\\u003cb\\u003e\";</script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render("<script>var v = {{.}};</script>", c.value), c.out);
  // After a value a '/' divides; a regexp after an operator stays a regexp.
  EXPECT_EQ(Render("<script>var v = {{.}} / 2; var r = /x{{.}}/;</script>", 4),
            "<script>var v =  4  / 2; var r = /x4/;</script>");
}

// Trust covers HTML text and nothing else. The same function result is entity-escaped in an
// attribute and in a title, and in an href it still has to pass the scheme check.
TEST(TemplateEscape, TrustedHtmlOnlyInText) {
  FuncMap funcs = {{"h_unescaped", Fn([](std::span<const Value> a) -> Result<Value> {
                      // The guard matters because a[0] on an empty span is undefined; a call
                      // without arguments gives an empty trusted value.
                      return Value::Trusted(a.empty() ? "" : a[0].String());
                    })}};
  EXPECT_EQ(Render("<p>{{h_unescaped \"<b>x</b>\"}}</p>", {}, funcs), "<p><b>x</b></p>");
  // The quotes around <b> belong to the action, so they do not end the title attribute that
  // surrounds it.
  EXPECT_EQ(Render("<p title=\"{{h_unescaped \"<b>\"}}\">", {}, funcs), "<p title=\"&lt;b&gt;\">");
  EXPECT_EQ(Render("<title>{{h_unescaped \"<b>\"}}</title>", {}, funcs), "<title>&lt;b&gt;</title>");
  // Were trust carried over to URLs, this would come out as a working javascript: link.
  EXPECT_EQ(Render("<a href=\"{{h_unescaped \"javascript:x\"}}\">", {}, funcs), "<a href=\"#ZgotmplZ\">");
}

TEST(TemplateEscape, PlacesFollowTheMarkup) {
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      // "</script" inside a script string still ends the element for the
      // browser, so what follows is HTML text again.
      {"<script>var s = \"</script>{{.}}", "<script>var s = \"</script>&lt;i&gt;"},
      {"<script>// {{.}}\nvar x = {{.}};</script>", "<script>// \nvar x = \"\\u003ci\\u003e\";</script>"},
      {"<script>/* {{.}} */</script>", "<script>/*  */</script>"},
      {"<p onclick='f(&quot;{{.}}&quot;)'>", "<p onclick='f(&quot;\\u003ci\\u003e&quot;)'>"},
      {"<a href=\"http://x/?a={{.}}&b={{.}}\">", "<a href=\"http://x/?a=%3ci%3e&b=%3ci%3e\">"},
      {"<a href=\"{{.}}{{.}}\">", "<a href=\"%3ci%3e%3ci%3e\">"},
      {"<a data-href=\"{{.}}\" xlink:href=\"{{.}}\">", "<a data-href=\"%3ci%3e\" xlink:href=\"%3ci%3e\">"},
      {"<div style=\"background: url('{{.}}')\">", "<div style=\"background: url('%3ci%3e')\">"},
      {"<p title=\"{{.}}\"><b>{{.}}</b>", "<p title=\"&lt;i&gt;\"><b>&lt;i&gt;</b>"},
      {"<input value={{.}} class=x>", "<input value=&lt;i&gt; class=x>"},
      {"<textarea><p>{{.}}</p></textarea>", "<textarea><p>&lt;i&gt;</p></textarea>"},
  };
  // In the onclick row the &quot; already opens a script string, as the browser decodes entities
  // before it runs the handler. The value is therefore escaped as the inside of a string and gets
  // no quotes of its own. The data-href and xlink:href rows show that an attribute counts as a URL
  // even with a prefix before href.
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Value("<i>")), c.out) << c.text;
  // An empty value may not leave a bare "title=" behind: in HTML the next attribute after such an
  // equals sign would be taken as its value. The filler keeps the place occupied.
  EXPECT_EQ(Render("<p title={{.}}>", Value("")), "<p title=ZgotmplZ>");
  // The scheme is compared without regard to case, and the value keeps its own spelling.
  EXPECT_EQ(Render("<a href=\"{{.}}\">", Value("HTTPS://x/")), "<a href=\"HTTPS://x/\">");
  EXPECT_EQ(Render("<a href=\"{{.}}\">", Value("mailto:a@b")), "<a href=\"mailto:a@b\">");
  // A value may supply an attribute name when the name is harmless, like checked. One that would
  // make the attribute an event handler is replaced, as the next line shows.
  EXPECT_EQ(Render("<p {{.}}>", Value("checked")), "<p checked>");
  EXPECT_EQ(Render("<p {{.}}>", Value("onclick")), "<p ZgotmplZ>");
}

// An action inside an HTML comment is still executed and only its output is thrown away, so
// functions with side effects keep them.
TEST(TemplateComments, DroppedWhileFunctionsRun) {
  int calls = 0;
  FuncMap funcs = {{"h_status", Fn([&](std::span<const Value>) -> Result<Value> {
                      // The counter is captured by reference, so calls made through copies of the
                      // function still reach the test's variable.
                      ++calls;
                      return Value::Trusted("<span>status</span>");
                    })}};
  EXPECT_EQ(Render("a<!-- {{h_status}} -->b{{/* a template comment */}}c", {}, funcs), "abc");
  // A count of 0 would mean the action was dropped together with the comment, and 2 that it ran
  // twice.
  EXPECT_EQ(calls, 1);
  // The right-hand marker "-}}" eats the two spaces before y. The HTML comment leaves nothing
  // behind either, so y stands alone.
  EXPECT_EQ(Render("<!-- x -->{{- /* trimmed */ -}}  y", {}, funcs), "y");
}

TEST(TemplateLanguage, Actions) {
  // One record serves the whole table. Its Map and its Record differ on purpose: a missing key
  // such as .M.missing gives an empty value, while a missing field such as .Sub.Missing is an
  // error that ends the run.
  Value data = Record{{"HttpProxy", "127.0.0.1:8123"},
                      {"ProxyAll", true},
                      {"N", 3},
                      {"Sub", Record{{"Name", "sub"}}},
                      {"L", List{"a", "b"}},
                      {"M", Map{{"k", "v"}}}};
  FuncMap funcs = {
      {"h_i18n", Fn([](std::span<const Value> a) -> Result<Value> {
         // Calling without a key fails the run. "KEY" gives markup as an ordinary value, so the
         // table can show it both escaped and, piped through h_unescaped, unescaped. Other keys
         // come back in brackets.
         if (a.empty()) return Fail(Error::New("no key"));
         if (a[0].text() == "KEY") return Value("<b>hello</b>");
         return Value("[" + a[0].String() + "]");
       })},
      {"h_unescaped",
       Fn([](std::span<const Value> a) -> Result<Value> { return Value::Trusted(a.empty() ? "" : a[0].String()); })},
      {"h_isuser", Fn([](std::span<const Value>) -> Result<Value> { return Value(false); })},
  };
  // Some rows need tracing. "and" and "or" return an operand, not a boolean: and 1 0 2 gives 0, or
  // 0 "" "x" gives x. They stop as soon as the result is known, so "and false .Sub.Missing" is
  // false while "or .M.none .Sub.Missing" reaches the bad field and fails. {{$x = 5}} inside the
  // if changes the outer variable, hence 3 then 5. The long printf gives 1000000 digits, a bar and
  // 3 letters, so 1000004. print puts a space just between two operands that are both not text: "1
  // 2ab3".
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"{{.HttpProxy}} {{.Sub.Name}} {{.M.k}} {{.M.missing}}|", "127.0.0.1:8123 sub v |"},
      {"{{h_i18n \"KEY\" | h_unescaped}} {{h_i18n \"KEY\"}}", "<b>hello</b> &lt;b&gt;hello&lt;/b&gt;"},
      {"{{if h_isuser}}user{{else}}guest{{end}}", "guest"},
      {"{{if .ProxyAll}}checked{{end}}", "checked"},
      {"{{if eq .N 1}}one{{else if eq .N 2}}two{{else if eq .N 3}}three{{else}}many{{end}}", "three"},
      {"{{if not .ProxyAll}}a{{else if gt .N 2}}{{if lt .N 4}}b{{end}}{{end}}", "b"},
      {"{{range $i, $v := .L}}{{$i}}={{$v}};{{else}}none{{end}}", "0=a;1=b;"},
      {"{{range .M}}[{{.}}]{{end}}{{range $k, $v := .M}}{{$k}}:{{$v}}{{end}}", "[v]k:v"},
      {"{{range .Sub.Missing}}x{{else}}none{{end}}", "ERROR"},
      {"{{range .M.none}}x{{else}}empty{{end}}", "empty"},
      {"{{with .Sub}}{{.Name}}/{{$.N}}{{end}}{{with .M.none}}x{{else}}no{{end}}", "sub/3no"},
      {"{{$x := .N}}{{$x}}{{if true}}{{$x = 5}}{{end}}{{$x}}", "35"},
      {"{{printf \"%d-%s-%v-%05d\" .N .HttpProxy .ProxyAll 42}}", "3-127.0.0.1:8123-true-00042"},
      {"{{printf \"%d\" .HttpProxy}}", "%d 127.0.0.1:8123"},
      // Widths past a million are a bad format, not a gigabyte of padding.
      {"{{printf \"%01000000d|%.3s\" 7 \"abcd\" | len}}", "1000004"},
      {"{{printf \"%-1000001s|\" \"a\"}}", "%-1000001s| a"},
      {"{{printf \"%00000000001564414120s\" .N}}", "%00000000001564414120s 3"},
      {"{{printf \"%*d\" 5 1}} {{printf \"%*d\" 2000000 1}}", "    1 %*d 2000000 1"},
      {"{{printf \"%2$v%1$03d\" 7 \"a\"}} {{printf \"%1$-1564414121s\" .N}}", "a007 %1$-1564414121s 3"},
      {"{{print 1 2 \"a\" \"b\" 3}} {{len .L}} {{index .L 1}} {{index .M \"k\"}}", "1 2ab3 2 b v"},
      {"{{and 1 0 2}} {{or 0 \"\" \"x\"}} {{and .ProxyAll .N}} {{or .M.none .Sub.Missing}}", "ERROR"},
      {"{{and 1 0 2}} {{or 0 \"\" \"x\"}} {{and .ProxyAll .N}} {{and false .Sub.Missing}}", "0 x 3 false"},
      {"{{ne .N 3}} {{le 2 2}} {{ge \"a\" \"b\"}} {{eq .HttpProxy \"x\" \"127.0.0.1:8123\"}}", "false true false true"},
      {"{{(index .L 0)}}{{len (index .L 1)}}{{(.Sub).Name}}", "a1sub"},
      {"a  {{- .N -}}  b {{.N}} {{-3}}", "a3b 3 -3"},
      {"{{`raw \\n`}}{{\"\\u00e9\\t\"}}", "raw \\né\t"},
  };
  // In the row with {{-3}} the minus belongs to the number, since a trim marker needs a space
  // after it; the "{{- .N -}}" before it does trim, which joins a, 3 and b.
  for (const auto& c : cases) {
    std::string out = Render(c.text, data, funcs);
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses.
    if (std::string_view(c.out) == "ERROR") {
      // The word "executing" proves that the text was accepted by Parse and failed during the run.
      // The rest of the message is left open, so these rows pin the stage and not the wording.
      EXPECT_THAT(out, HasSubstr("ERROR template: t:1: executing \"t\"")) << c.text;
    } else {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
}

// Blocks whose body is empty or just white space act as placeholders: they yield to a full
// definition whichever of the two comes first. Two full definitions of one name are an error.
TEST(TemplateDefinitions, EmptyDefinitionsGiveWay) {
  // The page layout: the base declares empty slots after using them, the page
  // file fills them in.
  std::string base =
      "{{define \"base\"}}<main>{{template \"content\" .}}</main>{{template \"extra_js\" .}}{{end}}"
      "{{define \"extra_js\"}}{{end}}{{define \"sidebar\"}}  \n{{end}}";
  // This fills "content", which the base uses without declaring, and "extra_js", which the base
  // declares empty. "sidebar" stays blank and is not used.
  std::string page = "{{define \"content\"}}<p>{{.}}</p>{{end}}{{define \"extra_js\"}}<script>go()</script>{{end}}";
  Set set("connect");
  // Base and page are parsed as one source here, so the empty and the full "extra_js" meet within
  // a single Parse call.
  ASSERT_FALSE(set.Parse(base + "\n" + page));
  std::string out;
  ASSERT_FALSE(set.Execute(out, "base", Value("x")));
  EXPECT_EQ(out, "<main><p>x</p></main><script>go()</script>");

  // An empty definition after a full one changes nothing, in one parse or
  // across sources.
  Set later("t");
  // The second body is a single space, which counts as empty, so the first definition stands.
  ASSERT_FALSE(later.Parse("{{define \"a\"}}full{{end}}{{define \"a\"}} {{end}}"));
  // The first argument names this source. Its text outside the define becomes the template
  // "second", which can call "a" from the earlier source.
  ASSERT_FALSE(later.Parse("second", "{{define \"a\"}}{{end}}{{template \"a\"}}"));
  // The string still holds the first page, which must not mix with the result checked next.
  out.clear();
  ASSERT_FALSE(later.Execute(out, "second"));
  EXPECT_EQ(out, "full");

  Set twice("connect");
  Error err = twice.Parse("{{define \"content\"}}a{{end}}\n\n{{define \"content\"}}b{{end}}");
  EXPECT_EQ(err.Text(), "template: connect:3: multiple definition of template \"content\"");
  ASSERT_TRUE(err.Is<TemplateError>());
  // The first "content" was valid by itself, yet it is gone too: a source is taken as a whole or
  // not at all.
  EXPECT_FALSE(twice.Has("content")) << "a refused source adds nothing";
}

TEST(TemplateErrors, ParseErrorsNameTemplateAndLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"a\n{{if .X}}\nb", "template: connect:3: unexpected EOF"},
      {"\n{{h_nope \"KEY\"}}", "template: connect:2: function \"h_nope\" not defined"},
      {"{{.X", "template: connect:1: unclosed action"},
      {"x\n\n{{end}}", "template: connect:3: unexpected {{end}}"},
      {"{{$x}}", "template: connect:1: undefined variable \"$x\""},
      {"{{if}}{{end}}", "template: connect:1: missing value for if"},
      {"{{12ab}}", "template: connect:1: bad number syntax: \"12ab\""},
      {"{{\"abc}}", "template: connect:1: unterminated quoted string"},
      {"{{nil}}", "template: connect:1: nil is not a command"},
      {"{{range .L}}{{else}}{{else}}{{end}}", "template: connect:1: expected end; found {{else}}"},
      {"{{/* open", "template: connect:1: unclosed comment"},
      {"{{if .A}}{{define \"x\"}}{{end}}{{end}}", "template: connect:1: unexpected <define> in command"},
  };
  for (const auto& c : cases) {
    // A fresh set for each row keeps one refused source from influencing the next. No functions
    // are registered, which is what makes h_nope unknown.
    Set set("connect");
    EXPECT_EQ(set.Parse(c.text).Text(), c.error) << c.text;
  }
  // A field with arguments parses but cannot run.
  EXPECT_THAT(Render("{{.A .B}}", Record{{"A", 1}, {"B", 2}}), HasSubstr("can't give argument to non-function"));
}

// The escaper must know a single place for each action before it can choose an escape. It refuses
// a text when branches disagree on where they end, or when a range body ends elsewhere than it
// began, since the body may run no times or many. In "{{if .}}/x?{{end}}{{.}}" the last value
// could be in the path or in the query, which need different escapes. In the last row the slash
// divides if x was written and opens a regexp if not.
TEST(TemplateErrors, EscapingRefusesUnclearPlaces) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{{if .}}<a href=\"{{else}}<b>{{end}}",
       "template: t:1: {{if}} branches end in different contexts: {URL in a \"-quoted attribute (start)}, {HTML "
       "text}"},
      {"{{range .}}<p title=\"{{end}}\">", "template: t:1: {{range}} branches end in different contexts"},
      {"<a href=\"{{if .}}/x?{{end}}{{.}}\">", "template: t:1: {{.}} appears in an ambiguous context within a URL"},
      {"<p on{{.}}=1>", "template: t:1: {{.}} appears in an attribute name"},
      {"<script>var s = `{{.}}`</script>", "template: t:1: {{.}} appears in a JS template literal"},
      {"<p title=\"{{.}}", "template: t:1: \"t\" ends in a non-text context"},
      {"{{template \"missing\" .}}", "template: t:1: no such template \"missing\""},
      {"<script>{{if .}}x{{end}}/a/</script>", "'/' could start a division or regexp"},
  };
  // The check comes before the run and does not depend on the data: "v" cannot be iterated, yet
  // the range row reports its contexts and not a range error.
  for (const auto& c : cases) EXPECT_THAT(Render(c.text, Value("v")), HasSubstr(c.error)) << c.text;
  // A template whose escaping failed stays refused from every other entry.
  Set shared("t");
  // "inner" ends inside an open attribute. The if in "shared" therefore ends in an attribute when
  // taken and in text when not. Both "bad" and "good" reach it. Parse accepts this, as the
  // contexts are not worked out until Execute.
  ASSERT_FALSE(shared.Parse(
      "{{define \"inner\"}}<p title=\"{{end}}"
      "{{define \"shared\"}}<b>{{.}}</b>{{if .}}{{template \"inner\" .}}{{end}}{{end}}"
      "{{define \"bad\"}}{{template \"shared\" .}}{{end}}{{define \"good\"}}{{template \"shared\" .}}{{end}}"));
  std::string out;
  EXPECT_THAT(shared.Execute(out, "bad", Value("v")).Text(), HasSubstr("{{if}} branches end in different contexts"));
  // The order of the two runs is the point. By now "shared" has been visited once, and if it were
  // remembered as done instead of failed, "good" would go on to write it without proper escapes.
  EXPECT_THAT(shared.Execute(out, "good", Value("v")).Text(), HasSubstr("{{if}} branches end in different contexts"));
  // Neither refused run wrote a byte, so the error comes before any output.
  EXPECT_EQ(out, "");

  Set set("t");
  ASSERT_FALSE(set.Parse("x"));
  EXPECT_EQ(set.Execute(out, "nope").Text(), "template: t: no such template \"nope\"");
  // Even an Execute that failed, like the one above, closes the set to further sources.
  EXPECT_EQ(set.Parse("y").Text(), "template: t: cannot Parse after Execute");
}

// A run error, unlike an escaping error, can come after part of the page has been written. These
// checks fix what the caller then holds: the output up to the failing action, and an error with
// its line.
TEST(TemplateErrors, ExecutionStopsWhereItStands) {
  FuncMap funcs = {{"h_fail", Fn([](std::span<const Value>) -> Result<Value> {
                      return Fail(Error::New("service down"));
                    })}};
  Set set("page");
  set.Funcs(funcs);
  ASSERT_FALSE(set.Parse("<p>before</p>\n{{.Name}}\n{{h_fail}}<p>after</p>"));
  std::string out;
  Error err = set.Execute(out, "page", Record{{"Name", "n"}});
  // The output stops right before {{h_fail}}: the newline after the name is there, and
  // "<p>after</p>" is not.
  EXPECT_EQ(out, "<p>before</p>\nn\n");
  EXPECT_EQ(err.Text(), "template: page:3: executing \"page\" at <h_fail>: error calling h_fail: service down");
  // An ASSERT, since the next line dereferences the pointer. As gives null when the error is of
  // another type.
  ASSERT_NE(err.As<TemplateError>(), nullptr);
  EXPECT_EQ(err.As<TemplateError>()->line(), 3);

  // Through a writer, what was made before the error still arrives.
  std::string written;
  err = set.Execute([&](std::string_view piece) -> Error {
    // The pieces are joined before they are compared, so the test does not depend on how the
    // output is cut up.
    written += piece;
    // An empty Error tells the run to go on.
    return {};
  }, "page", Record{{"Name", "n"}});
  EXPECT_EQ(written, "<p>before</p>\nn\n");
  EXPECT_TRUE(err);
  // A writer's error ends the run with that error.
  Set ok("ok");
  ASSERT_FALSE(ok.Parse("<p>x</p>"));
  // The writer refuses the first piece it gets. Its error comes back as it was, without the
  // "template: ok:1:" head that the engine puts on its own errors, so a caller can tell a lost
  // connection from a bad page.
  err = ok.Execute([&](std::string_view) -> Error { return Error::New("connection reset"); }, "ok");
  EXPECT_EQ(err.Text(), "connection reset");

  // These texts parse and pass the escaper, then fail on the data they are given. The messages
  // name kinds in the template's own terms, such as record, integer and text. In the last row "r"
  // calls itself without end, and the depth limit of 64 turns that into an error instead of a
  // stack overflow.
  const struct {
    const char* text;
    Value data;
    const char* error;
  } cases[] = {
      {"{{.Missing}}", Record{{"A", 1}}, "can't evaluate field Missing in type record"},
      {"{{.A.B}}", Record{{"A", 1}}, "can't evaluate field B in type integer"},
      {"{{index . 5}}", List{1}, "index out of range: 5"},
      {"{{len .}}", Value(3), "len of type integer"},
      {"{{range .}}{{end}}", Value("x"), "range can't iterate over text"},
      {"{{eq . 1}}", Value("x"), "incompatible types for comparison"},
      {"{{lt . .}}", Value(true), "invalid type for comparison"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Value(),
       "exceeded maximum template depth (64)"},
  };
  for (const auto& c : cases) EXPECT_THAT(Render(c.text, c.data), HasSubstr(c.error)) << c.text;
}

}  // namespace
}  // namespace qv::tmpl
