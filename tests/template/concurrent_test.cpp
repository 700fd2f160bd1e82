// test-labels: unit tsan
// One parsed set rendered by several request threads at once, the first
// renders included (they race to escape the set).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "template/template.h"

namespace qv::tmpl {
namespace {

TEST(TemplateConcurrency, OneSetManyRenders) {
  Set set("page");
  ASSERT_FALSE(set.Parse(
      "{{define \"base\"}}<title>{{.}}</title>{{template \"content\" .}}{{end}}"
      "{{define \"content\"}}<a href=\"/x?q={{.}}\">{{.}}</a><script>var v = {{.}};</script>{{end}}"));
  const std::string want =
      "<title>&lt;i&gt;</title><a href=\"/x?q=%3ci%3e\">&lt;i&gt;</a><script>var v = \"\\u003ci\\u003e\";</script>";
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string out;
        if (!set.Execute(out, "base", Value("<i>")) && out == want) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 50);
}

}  // namespace
}  // namespace qv::tmpl
