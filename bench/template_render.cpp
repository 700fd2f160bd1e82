// Rendering a page-sized template (200 actions in HTML text, attributes,
// URLs and scripts) per second, beside building the same page by plain string
// concatenation of its pieces and raw values (the floor: no parsing, no
// escaping). A second figure includes the parse and the escaping analysis,
// which the dashboard repeats on every request.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/sync.h"
#include "template/template.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunFor = 150ms;
// The machine is shared: each figure is the best of a few runs.
constexpr int kRounds = 5;
constexpr int kBlocks = 33;  // 6 actions each, and 2 more around them: 200

const std::map<std::string, std::string, std::less<>> kTexts = {
    {"I_APP_NAME", "Quendarvale"}, {"I_ROW", "Open the row"}, {"I_FOOTER", "All rights reserved"}};

tmpl::FuncMap Funcs() {
  return {
      {"h_i18n",
       [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
         auto it = a.empty() ? kTexts.end() : kTexts.find(a[0].text());
         return tmpl::Value(it == kTexts.end() ? "" : it->second);
       }},
      {"h_base", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> { return tmpl::Value("/5f3a9c/"); }},
  };
}

std::string PageText() {
  std::string t = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{{h_i18n \"I_APP_NAME\"}}</title>\n";
  t += "<link rel=\"stylesheet\" href=\"static/sb/dist/css/style.css\"></head><body><div class=\"container\">\n";
  t += "{{define \"row\"}}<div class=\"row\"><a href=\"{{h_base}}connect?id={{.Id}}\" title=\"{{h_i18n \"I_ROW\"}}\">"
       "{{.Name}}</a>{{if .On}}<span class=\"label label-warning\">on</span>{{end}}"
       "<script>rows.push({{.Count}});</script></div>\n{{end}}";
  for (int i = 0; i < kBlocks; ++i) t += "{{template \"row\" .}}";
  t += "</div><footer>{{h_i18n \"I_FOOTER\"}}</footer></body></html>\n";
  return t;
}

tmpl::Value Data() {
  return tmpl::Record{{"Id", 1234}, {"Name", "user <name>"}, {"On", true}, {"Count", 42}};
}

// The same page built by hand from its pieces.
std::string Concatenated() {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  out += kTexts.at("I_APP_NAME");
  out += "</title>\n<link rel=\"stylesheet\" href=\"static/sb/dist/css/style.css\"></head><body><div class=\"container\">\n";
  const std::string base = "/5f3a9c/", name = "user <name>";
  for (int i = 0; i < kBlocks; ++i) {
    out += "<div class=\"row\"><a href=\"";
    out += base;
    out += "connect?id=";
    out += std::to_string(1234);
    out += "\" title=\"";
    out += kTexts.at("I_ROW");
    out += "\">";
    out += name;
    out += "</a><span class=\"label label-warning\">on</span><script>rows.push(";
    out += std::to_string(42);
    out += ");</script></div>\n";
  }
  out += "</div><footer>";
  out += kTexts.at("I_FOOTER");
  out += "</footer></body></html>\n";
  return out;
}

template <class F>
double PerSecond(F step) {
  for (int i = 0; i < 8; ++i) step();
  size_t done = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < kRunFor) {
    for (int i = 0; i < 8; ++i) step();
    done += 8;
    elapsed = Clock::now() - start;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(elapsed).count();
}

void Report(const char* name, double value, double baseline) {
  std::printf("bench: %s %.0f pages/s baseline %.0f ratio %.4f\n", name, value, baseline, value / baseline);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  const std::string text = PageText();
  const tmpl::Value data = Data();
  tmpl::Set set("connect");
  set.Funcs(Funcs());
  if (Error err = set.Parse(text)) {
    std::printf("template_render: %s\n", err.Text().c_str());
    return 1;
  }
  std::string page;
  if (Error err = set.Execute(page, "connect", data)) {
    std::printf("template_render: %s\n", err.Text().c_str());
    return 1;
  }
  size_t sink = 0;
  double render = 0, full = 0, concat = 0;
  for (int r = 0; r < kRounds; ++r) {
    render = std::max(render, PerSecond([&] {
      std::string out;
      out.reserve(page.size());
      (void)set.Execute(out, "connect", data);
      sink += out.size();
    }));
    full = std::max(full, PerSecond([&] {
      tmpl::Set fresh("connect");
      fresh.Funcs(Funcs());
      (void)fresh.Parse(text);
      std::string out;
      (void)fresh.Execute(out, "connect", data);
      sink += out.size();
    }));
    concat = std::max(concat, PerSecond([&] { sink += Concatenated().size(); }));
  }
  std::printf("page of %zu bytes; template %.0f pages/s, with parse %.0f pages/s, concatenation %.0f pages/s (%zu)\n",
              page.size(), render, full, concat, sink % 10);
  Report("template_render", render, concat);
  Report("template_parse_render", full, concat);
  return 0;
}
