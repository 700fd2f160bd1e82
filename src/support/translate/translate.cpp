/*
 * Keeps one table from message key to text and replaces it when the locale changes. SetLocale
 * checks the name, reads JSON files through the installed reader, merges them into a fresh table
 * with no lock held, then publishes table, locale and language under one exclusive lock. TValues
 * looks a key up under the shared lock and formats after releasing it. A file that cannot be read
 * or decoded is logged and skipped, but an empty merged table is an error.
 */
#include "support/translate/translate.h"

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/fs.h"
#include "support/plainlog/plainlog.h"

namespace qv::translate {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kDefaultLanguage = "en";
constexpr std::string_view kDefaultLocale = "en_US";

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Table> table = std::make_shared<Table>();
  std::string locale{kDefaultLocale};
  std::string language{kDefaultLanguage};
  ReadFunc read;
};

State& S() {
  static auto* s = new State;  // read by tasks that may outlive static destruction
  return *s;
}

Result<std::string> ReadFromWorkingFolder(std::string_view name) {
  std::string path = "locale/" + std::string(name);
  auto data = platform::ReadFile(path);
  if (!data) {
    const std::string text = data.error().Text();
    bool opening = text.starts_with("open ");
    return Fail(Error::New(Printf(opening ? "Error open file %s: %s" : "Error read file %s: %s", path, text)));
  }
  return data;
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }

// "^[a-z]{2}([_-][A-Z]{2}){0,1}$"
bool WellFormed(std::string_view s) {
  // Settling the length first keeps the indexes below in range: "en" has 2 characters and "zh_CN"
  // has 5, while "zh_" with 3 is refused here.
  if (s.size() != 2 && s.size() != 5) return false;
  if (!Lower(s[0]) || !Lower(s[1])) return false;
  return s.size() == 2 || ((s[2] == '_' || s[2] == '-') && Upper(s[3]) && Upper(s[4]));
}

// All or nothing: a single value that is not a string refuses the whole file, so Merge never sees
// half a table. An empty object is accepted and adds nothing.
Result<Table> Decode(std::string_view data) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (!v.is_object()) return Fail(Error::New("not an object of texts"));
  Table t;
  for (const auto& member : v.get_object()) {
    if (!member.value().is_string()) {
      return Fail(Error::New("the value of " + std::string(member.key()) + " is not a text"));
    }
    t[std::string(member.key())] = std::string(member.value().get_string());
  }
  return t;
}

// Merges the table of one name into t; a table that cannot be had is
// logged and skipped.
void Merge(const ReadFunc& read, std::string_view name, Table& t) {
  std::string file = std::string(name) + ".json";
  Error err;
  if (auto data = read(file); !data) {
    err = Error::New(Printf("Error read file %s: %s", file, data.error().Text()));
  } else if (auto decoded = Decode(*data); !decoded) {
    err = Error::New(Printf("Error decode json file %s: %s", file, decoded.error().Text()));
  } else {
    for (auto& [k, v] : *decoded) t[k] = std::move(v);
    return;
  }
  plainlog::Printf("Locale %s not loaded: %s", name, err.Text());
}

// The map is ordered, so the text is sorted by key: b=2 and a=1 give "map[a:1 b:2]".
std::string GoMap(const Table& t) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

std::string TValues(std::string_view key, std::span<const PrintfArg> values) {
  std::string text;
  {
    std::shared_lock lk(S().mu);
    auto it = S().table->find(key);
    if (it == S().table->end()) return "";
    // Copied while the lock is held, because SetLocale may replace and free the table once it is
    // released.
    text = it->second;
  }
  if (text.empty() || values.empty()) return text;
  return PrintfChecked(text, values);
}

Error SetLocale(std::string_view arg) {
  if (!WellFormed(arg)) return Error::New(Printf("Malformated locale string %s", arg));
  std::string locale(arg);
  for (auto& c : locale) {
    if (c == '-') c = '_';
  }
  std::string language = locale.substr(0, locale.find('_'));
  plainlog::Printf("Setting locale %v", arg);

  // The reader is copied out so that file access holds up no lookup.
  ReadFunc read;
  {
    std::shared_lock lk(S().mu);
    read = S().read;
  }
  if (!read) read = ReadFromWorkingFolder;
  auto table = std::make_shared<Table>();
  // "zh-CN" gives the order en, en_US, zh, zh_CN. For "en" the order is en, en_US, en, en, so the
  // texts of en win over those of en_US.
  for (std::string_view name : {kDefaultLanguage, kDefaultLocale, std::string_view(language), std::string_view(locale)}) {
    Merge(read, name, *table);
  }
  if (table->empty()) return Error::New("Not found any translations, locale not set");
  plainlog::Printf("Translations: %v", GoMap(*table));

  std::unique_lock lk(S().mu);
  S().table = std::move(table);
  S().locale = std::move(locale);
  S().language = std::move(language);
  return {};
}

void SetMessagesFunc(ReadFunc read) {
  std::unique_lock lk(S().mu);
  // Takes effect at the next SetLocale; the table in use stays.
  S().read = std::move(read);
}

std::string CurrentLocale() {
  std::shared_lock lk(S().mu);
  return S().locale;
}

}  // namespace qv::translate
