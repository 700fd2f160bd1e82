// test-labels: unit tsan
#include "support/translate/translate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <thread>

#include "client/quendarvale/resources.h"
#include "fixtures/temp_dir.h"

namespace qv::translate {
namespace {

// Serves translation files from a map; the names asked for are recorded.
ReadFunc FromMap(std::map<std::string, std::string> files) {
  // The map moves into the returned function, which therefore owns the files and does not depend
  // on the caller's copy.
  return [files = std::move(files)](std::string_view name) -> Result<std::string> {
    // This map type finds only by std::string, so the view has to be copied.
    auto it = files.find(std::string(name));
    if (it == files.end()) return Fail(Error::New("no such file"));
    return it->second;
  };
}

ReadFunc Embedded() {
  return [](std::string_view name) { return quendarvale::GetRes("locale/" + std::string(name)); };
}

// Locale and messages belong to the process, not to a test, so this holds only before anything has
// set a locale.
TEST(Translate, NothingBeforeTheFirstLocale) {
  EXPECT_EQ(CurrentLocale(), "en_US");
  EXPECT_EQ(T("I_TRAY_CONNECT"), "");
  EXPECT_EQ(T("I_CREDIT_FORMAT", 3), "");
}

TEST(Translate, LocaleCheck) {
  SetMessagesFunc(Embedded());
  // Accepted are two lower-case letters, alone or followed by a dash or underscore and two
  // capitals; a dash is stored as an underscore. The whole string has to fit, so a trailing
  // newline is refused.
  struct Case {
    const char* arg;
    const char* locale;  // nullptr: refused
  } cases[] = {
      {"en-US", "en_US"}, {"zh_CN", "zh_CN"}, {"zh", "zh"},     {"fr_FR", "fr_FR"}, {"EN_US", nullptr},
      {"en_us", nullptr}, {"eng", nullptr},   {"en_USA", nullptr}, {"", nullptr},   {"en US", nullptr},
      {"e1", nullptr},    {"en_", nullptr},   {"en-US\n", nullptr},
  };
  for (const auto& c : cases) {
    // A refused string must change nothing. EN_US, for example, comes right after fr_FR, and fr_FR
    // has to stay current.
    std::string before = CurrentLocale();
    Error err = SetLocale(c.arg);
    if (c.locale) {
      EXPECT_FALSE(err) << c.arg << ": " << err.Text();
      EXPECT_EQ(CurrentLocale(), c.locale);
    } else {
      EXPECT_EQ(err.Text(), std::string("Malformated locale string ") + c.arg);
      EXPECT_EQ(CurrentLocale(), before) << c.arg;
    }
  }
}

// Language, then locale, each over the defaults: the later file wins.
TEST(Translate, MergeOrder) {
  // D is in all four files and ends with the value from fr_FR.json, where the second of two equal
  // keys wins. B is missing from both French files, so the value from en_US.json stays.
  SetMessagesFunc(FromMap({
      {"en.json", R"({"A":"en","B":"en","C":"en","D":"en"})"},
      {"en_US.json", R"({"B":"en_US","C":"en_US","D":"en_US"})"},
      {"fr.json", R"({"C":"fr","D":"fr"})"},
      {"fr_FR.json", R"({"D":"fr_FR","D":"fr_FR twice"})"},
  }));
  ASSERT_FALSE(SetLocale("fr-FR"));
  EXPECT_EQ(T("A"), "en");
  EXPECT_EQ(T("B"), "en_US");
  EXPECT_EQ(T("C"), "fr");
  EXPECT_EQ(T("D"), "fr_FR twice");
  EXPECT_EQ(T("a"), "");  // keys match exactly
}

TEST(Translate, BrokenFileContributesNothing) {
  SetMessagesFunc(FromMap({
      {"en_US.json", R"({"A":"english","B":"english"})"},
      {"zh.json", R"({"A":"zh","N":1})"},  // one number spoils the whole file
      {"zh_CN.json", R"({"B":"zh_CN"})"},
      {"de.json", R"(["not", "an", "object"])"},
      {"de_DE.json", R"({"A":)"},
  }));
  // The number under N discards zh.json with its A, so A keeps the English text, while zh_CN.json
  // still supplies B.
  ASSERT_FALSE(SetLocale("zh_CN"));
  EXPECT_EQ(T("A"), "english");
  EXPECT_EQ(T("B"), "zh_CN");
  EXPECT_EQ(T("N"), "");
  // One German file is an array and the other is cut short. Neither adds anything, yet the call
  // succeeds because the English defaults were read.
  ASSERT_FALSE(SetLocale("de_DE"));
  EXPECT_EQ(T("A"), "english");

  // Now not one file yields a table, so the call fails and the earlier locale and its messages
  // both stay in use.
  SetMessagesFunc(FromMap({{"en_US.json", R"({"A":2})"}}));
  EXPECT_EQ(SetLocale("zh_CN").Text(), "Not found any translations, locale not set");
  EXPECT_EQ(CurrentLocale(), "de_DE");
  EXPECT_EQ(T("A"), "english");
}

// The default reader is in force only until SetMessagesFunc replaces it, so this test needs a
// process where that has not happened.
TEST(Translate, DefaultReaderUsesTheLocaleFolder) {
  fixtures::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "locale");
  tmp.Write("locale/en_US.json", R"({"K":"from the working folder"})");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  Error err = SetLocale("en_US");
  // Back to the old folder before err is checked, so a failed assertion cannot leave the process
  // inside the temporary one.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(T("K"), "from the working folder");
}

TEST(Translate, EmbeddedTables) {
  SetMessagesFunc(Embedded());
  ASSERT_FALSE(SetLocale("en_US"));
  // Only the Chinese table has this key, and a missing key gives an empty string.
  EXPECT_EQ(T("I_TIP_PHONE_CONDITION"), "");
  // Without values the text is returned as it stands, so the bare per-cent sign is not taken for a
  // directive.
  EXPECT_EQ(T("I_SAVE"), "100% stable");
  EXPECT_EQ(T("I_APP_NAME"), "quendarvale");
  // The directives are %02d, which pad each number to two digits.
  EXPECT_EQ(T("I_TIMEFORMAT", 1, 2, 3), "01:02:03");
  EXPECT_EQ(T("I_NO_SUCH_KEY", 1), "");
  // A caller that passes the wrong values sees it, nothing worse.
  EXPECT_EQ(T("I_CREDIT_FORMAT", "x"), "%!d(string=x) days");
  // With no values there is no formatting, so the directive itself remains.
  EXPECT_EQ(T("I_CREDIT_FORMAT"), "%d days");

  ASSERT_FALSE(SetLocale("zh_CN"));
  EXPECT_EQ(T("I_TIP_PHONE_CONDITION"), "手机格式出错");
  std::pair<const char*, const char*> tray[] = {{"I_TRAY_CONNECT", "连接"}, {"I_TRAY_DISCONNECT", "断开"},
                                                {"I_TRAY_SETTINGS", "设置"}, {"I_TRAY_QUIT", "退出"},
                                                {"I_APP_NAME", "quendarvale"}};
  for (auto [key, text] : tray) EXPECT_EQ(T(key), text);

  ASSERT_FALSE(SetLocale("zh"));  // no table of its own: English
  EXPECT_EQ(CurrentLocale(), "zh");
  std::pair<const char*, const char*> english[] = {{"I_TRAY_CONNECT", "Connect"}, {"I_TRAY_DISCONNECT", "Disconnect"},
                                                   {"I_TRAY_SETTINGS", "Settings"}, {"I_TRAY_QUIT", "Quit"}};
  for (auto [key, text] : english) EXPECT_EQ(T(key), text);
}

// Reads one embedded table directly, without the merging that SetLocale does, so that two
// languages can be compared. A missing table fails the test and gives an empty map; a value that
// is not a string throws.
std::map<std::string, std::string> Table(const std::string& name) {
  auto data = quendarvale::GetRes("locale/" + name);
  EXPECT_TRUE(data) << name;
  std::map<std::string, std::string> t;
  if (!data) return t;
  auto v = boost::json::parse(*data);
  for (const auto& m : v.as_object()) t[std::string(m.key())] = std::string(m.value().as_string());
  return t;
}

// The two tables must offer the same keys, and each key the same
// directives, or a page shows a marker instead of a value in one language.
TEST(TranslateTables, SameKeysAndDirectives) {
  auto en = Table("en_US.json");
  auto zh = Table("zh_CN.json");
  // Exact counts: 299 is the 298 shared keys plus the one that only Chinese has. A key added to
  // both tables raises both numbers.
  EXPECT_EQ(en.size(), 298u);
  EXPECT_EQ(zh.size(), 299u);
  EXPECT_EQ(en.count("I_TIP_PHONE_CONDITION"), 0u);
  EXPECT_EQ(zh.count("I_TIP_PHONE_CONDITION"), 1u);
  // Looked up without values only, and each holds a bare per-cent sign.
  const std::set<std::string> bare_percent = {"I_SAVE", "I_SAFE_100", "I_FREE_USER_TIP_NOFLOW",
                                              "I_FREE_USER_TIP_HASFLOW"};
  // Walking the Chinese table is enough. All its keys but one must be in the English table, and
  // the sizes differ by just that one, so English cannot have a key of its own.
  for (const auto& [key, text] : zh) {
    EXPECT_TRUE(key.starts_with("I_") || key.starts_with("T_")) << key;
    EXPECT_FALSE(text.empty()) << key;
    if (key == "I_TIP_PHONE_CONDITION") continue;
    // Has to come before en[key], which would insert an empty text for a missing key.
    ASSERT_EQ(en.count(key), 1u) << key;
    if (bare_percent.contains(key)) {
      EXPECT_NE(en[key].find('%'), std::string::npos) << key;
      EXPECT_NE(text.find('%'), std::string::npos) << key;
      continue;
    }
    EXPECT_EQ(PrintfDirectives(en[key]), PrintfDirectives(text)) << key;
  }
  const std::pair<const char*, std::vector<std::string>> formats[] = {
      {"I_LABEL_PURCHASE_OPTION_FORMAT", {"%s", "%s", "%s"}},
      {"I_CREDIT_FORMAT", {"%d"}},
      {"I_CREDIT_FORMAT_FLOWS", {"%d"}},
      {"T_DESC_EXPIRING", {"%d"}},
      {"T_DESC_EXPIRING_FLOWS", {"%d"}},
      {"I_DEVICE_LIMIT_TIP", {"%d"}},
      {"I_DESC_REFERRAL_CODE", {"%s", "%s"}},
      {"I_TIMEFORMAT", {"%02d", "%02d", "%02d"}},
  };
  size_t with_directives = 0;
  // Each true adds 1, so this counts the English texts with at least one directive. Comparing it
  // with the size of formats catches a new format text that is not listed there.
  for (const auto& [key, text] : en) with_directives += !bare_percent.contains(key) && !PrintfDirectives(text).empty();
  EXPECT_EQ(with_directives, std::size(formats));
  for (const auto& [key, want] : formats) EXPECT_EQ(PrintfDirectives(en[key]), want) << key;
  // The problem types pair up: labels in the language, values in Chinese.
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '|'); };
  // A list with n bars has n + 1 entries, so equal counts mean that each label has its value.
  EXPECT_EQ(count(en["I_PROBLEM_TYPES"]), count(en["I_PROBLEM_CH"]));
  EXPECT_EQ(en["I_PROBLEM_CH"], zh["I_PROBLEM_CH"]);
  EXPECT_EQ(zh["I_PROBLEM_TYPES"], zh["I_PROBLEM_CH"]);
}

// Readers never see a table of one locale with the name of another.
TEST(Translate, LookupsWhileLocalesChange) {
  SetMessagesFunc(FromMap({{"en_US.json", R"({"L":"en_US"})"}, {"zh_CN.json", R"({"L":"zh_CN"})"}}));
  ASSERT_FALSE(SetLocale("en_US"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // One lookup is kept for both comparisons. Two separate calls could see zh_CN first and
      // en_US next, and count a good pair as bad. An empty text in between counts as bad too.
      std::string t = T("L");
      if (t != "en_US" && t != "zh_CN") bad++;
      (void)CurrentLocale();
    }
  });
  // The first round is even and sets zh_CN over the en_US from above, so each of the 200 calls
  // really switches the table.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(SetLocale(i % 2 ? "en_US" : "zh_CN"));
  stop = true;
  // Joined before bad is read, so the count is final and the captured variables outlive the
  // thread.
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace qv::translate
