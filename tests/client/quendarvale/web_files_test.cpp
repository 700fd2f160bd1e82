// The dashboard's embedded web files: every text key the pages and scripts
// use is in both translation tables, and every file the pages load (the
// web libraries from node_modules included) and every file their
// stylesheets point at is in the program.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "client/quendarvale/resources.h"

namespace qv::quendarvale {
namespace {

const char* const kTemplates[] = {"web/base.html", "web/sidebar.html", "web/connect.html", "web/settings.html",
                                  "web/language.html"};
const char* const kScripts[] = {"web/static/js/common.js", "web/static/js/getBrowserInfo.js"};

std::string Res(const std::string& path) {
  auto bytes = GetRes(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? *bytes : std::string();
}

std::set<std::string> Matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

std::set<std::string> TableKeys(const std::string& locale) {
  std::set<std::string> keys;
  auto v = boost::json::parse(Res("locale/" + locale + ".json"));
  for (const auto& m : v.as_object()) keys.insert(std::string(m.key()));
  return keys;
}

TEST(WebFiles, EveryTextKeyIsInBothTables) {
  std::set<std::string> used;
  for (const char* t : kTemplates) {
    auto keys = Matches(Res(t), std::regex(R"re(h_i18n "([A-Z0-9_]+)")re"));
    used.insert(keys.begin(), keys.end());
  }
  for (const char* s : kScripts) {
    auto keys = Matches(Res(s), std::regex(R"re(QV\.text\('([A-Z0-9_]+)'\))re"));
    used.insert(keys.begin(), keys.end());
  }
  ASSERT_GT(used.size(), 100u);
  for (const char* locale : {"en_US", "zh_CN"}) {
    auto table = TableKeys(locale);
    for (const auto& key : used) EXPECT_TRUE(table.count(key)) << locale << " lacks " << key;
  }
}

// Resolves a relative reference against the folder of the file it is in.
std::string Resolve(const std::string& from, std::string ref) {
  ref = ref.substr(0, ref.find_first_of("?#"));
  std::string dir = from.substr(0, from.rfind('/'));
  while (ref.starts_with("../")) {
    dir = dir.substr(0, dir.rfind('/'));
    ref = ref.substr(3);
  }
  return dir + "/" + ref;
}

TEST(WebFiles, LoadedFilesAndTheirReferencesArePacked) {
  std::set<std::string> loaded;
  for (const char* t : kTemplates) {
    auto refs = Matches(Res(t), std::regex(R"re((?:href|src)="(static/[^"{]+)")re"));
    for (const auto& r : refs) loaded.insert("web/" + r);
  }
  // The layout framework, the icon font, the side menu, the theme, the flag
  // icons, jQuery and the pages' own files.
  for (const char* lib : {"web/static/lib/bootstrap/css/bootstrap.min.css", "web/static/lib/jquery/jquery.min.js",
                          "web/static/lib/font-awesome/css/font-awesome.min.css",
                          "web/static/lib/metismenu/metisMenu.min.js", "web/static/sb/dist/css/sb-admin-2.min.css",
                          "web/static/lib/flag-icon-css/css/flag-icon.min.css", "web/static/sb/dist/css/style.css"}) {
    EXPECT_TRUE(loaded.count(lib)) << lib;
  }
  size_t referenced = 0;
  for (const auto& file : loaded) {
    std::string text = Res(file);
    if (!file.ends_with(".css")) continue;
    for (const auto& ref : Matches(text, std::regex(R"re(url\(['"]?([^'")]+)['"]?\))re"))) {
      if (ref.starts_with("data:")) continue;
      ++referenced;
      EXPECT_TRUE(GetRes(Resolve(file, ref))) << file << " -> " << ref;
    }
  }
  // Fonts of two libraries and two images per flag.
  EXPECT_GT(referenced, 400u);
  for (const char* img : {"web/static/img/invite_en.png", "web/static/img/invite_zh.png"}) EXPECT_TRUE(GetRes(img));
}

}  // namespace
}  // namespace qv::quendarvale
