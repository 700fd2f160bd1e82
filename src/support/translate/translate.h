// The process-wide translation table: message key -> text in the current
// language, for every text the tray and the dashboard show.
//
// Applying a locale merges the tables of the default language "en", the
// default locale "en_US", the locale's language and the locale itself, in
// that order (a later table overrides keys of an earlier one), so a locale
// without a table of its own gets the English texts. Lookups may come from
// any task at any time; applying a locale swaps table and locale together.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/printf.h"
#include "base/result.h"

namespace qv::translate {

// Gives the bytes of a translation file ("en_US.json") or an error.
using ReadFunc = std::function<Result<std::string>(std::string_view name)>;

// The text of key in the current table. A key the table lacks, or any key
// before the first locale was applied, gives the empty text. With values, a
// text that is not empty is formatted printf-style; the directives come
// from the table, so they are checked against the values by type and a
// mismatch shows in the text (base/printf.h) instead of misbehaving.
// Without values the text comes back as stored, per-cent signs included.
std::string TValues(std::string_view key, std::span<const PrintfArg> values);
template <class... Args>
std::string T(std::string_view key, const Args&... values) {
  const PrintfArg list[] = {PrintfArg(values)..., PrintfArg(std::string_view())};
  return TValues(key, std::span<const PrintfArg>(list, sizeof...(Args)));
}

// Applies a locale: two lower-case letters, optionally "_" or "-" and two
// upper-case letters ("en", "zh_CN", "en-US", stored with "_"). Errors:
// "Malformated locale string %s"; "Not found any translations, locale not
// set" when no table could be read. Either leaves everything as it was.
Error SetLocale(std::string_view locale);

// Replaces the reader of translation files; called before the first
// SetLocale. The default reads the folder "locale" of the working folder.
void SetMessagesFunc(ReadFunc read);

// The current locale: "en_US" until a locale is applied.
std::string CurrentLocale();

}  // namespace qv::translate
