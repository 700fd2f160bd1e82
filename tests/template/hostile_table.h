// The escaping table shared by the engine's tests and its oracle comparison:
// every place an action can stand, and the hostile values put there.
#pragma once

#include <string>
#include <vector>

namespace qv::tmpl::testing {

// Two fixed tables meant to be crossed: page fragments with one open position, and values that try
// to break out of it. With 20 places and 10 values, a caller that pairs them all gets 200 cases.
// The names become part of case names such as "text/nul", by which the oracle test lists its
// accepted differences, so a rename here has to be made there too.
struct Place {
  const char* name;
  const char* text;  // a page fragment with one {{.}}
};

inline const std::vector<Place>& Places() {
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
  static const std::vector<Place> places = {
      {"text", "<p>{{.}}</p>"},
      {"attr_dq", "<p title=\"{{.}}\">"},
      {"attr_sq", "<p title='{{.}}'>"},
      {"attr_unquoted", "<p title={{.}}>"},
      {"attr_name", "<p {{.}}=\"1\">"},
      {"url", "<a href=\"{{.}}\">"},
      {"url_unquoted", "<a href={{.}}>"},
      {"url_path", "<img src=\"/img/{{.}}\">"},
      {"url_query", "<a href=\"/find?q={{.}}\">"},
      {"onclick", "<button onclick=\"go({{.}})\">"},
      {"script", "<script>var v = {{.}};</script>"},
      {"script_dq", "<script>var s = \"{{.}}\";</script>"},
      {"script_sq", "<script>var s = '{{.}}';</script>"},
      {"script_regexp", "<script>var r = /{{.}}/;</script>"},
      {"style", "<style>p { color: {{.}} }</style>"},
      {"style_attr", "<p style=\"color: {{.}}\">"},
      {"style_string", "<style>p { font-family: \"{{.}}\" }</style>"},
      {"title", "<title>{{.}}</title>"},
      {"textarea", "<textarea>{{.}}</textarea>"},
      {"html_comment", "<p><!-- {{.}} --></p>"},
  };
  return places;
}

struct Hostile {
  const char* name;
  // A std::string rather than a C string, because a value may hold a NUL byte in its middle.
  std::string value;
};

inline const std::vector<Hostile>& HostileValues() {
  using namespace std::string_literals;
  // The s suffix on the NUL entry keeps all three bytes; a plain literal would be cut to "a".
  static const std::vector<Hostile> values = {
      {"script_tag", "<script>alert(1)</script>"},
      {"quotes", "\"dq\" 'sq'"},
      {"script_end", "</script><script>alert(1)</script>"},
      {"javascript_url", "javascript:alert(1)"},
      {"data_url", "data:text/html;base64,PHNjcmlwdD4="},
      {"line_separators", "a\u2028b\u2029c"},
      {"entity", "&amp;"},
      {"nul", "a\0b"s},
      {"invalid_utf8", "x\xff\xfey"},
      {"web_url", "https://example.com/a b?c=d&e"},
  };
  return values;
}

}  // namespace qv::tmpl::testing
