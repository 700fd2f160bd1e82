// The values a template reads: text, integer, boolean, list, map (text keys,
// walked in key order), record (named fields in a fixed order) and trusted
// HTML. Lists, maps and records share their content, so copying a Value is
// cheap and a value handed to a template is never changed by it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Markup that its maker vouches for: inserted as it is in HTML text, escaped
// like any text everywhere else.
struct Html {
  std::string text;
};

class Record {
 public:
  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Value>> fields);

  // Adds a field, or replaces the value of one of that name.
  void Set(std::string name, Value value);
  const Value* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

class Value {
 public:
  enum class Kind { kNone, kText, kInt, kBool, kList, kMap, kRecord, kHtml };

  Value() = default;
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT: values convert implicitly
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(bool v) : v_(v) {}  // NOLINT
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}  // NOLINT
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}  // NOLINT
  Value(Record v) : v_(std::make_shared<const Record>(std::move(v))) {}  // NOLINT
  Value(Html v) : v_(std::move(v)) {}  // NOLINT

  static Value Trusted(std::string html) { return Value(Html{std::move(html)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool none() const { return kind() == Kind::kNone; }

  // The text of a text or trusted-HTML value; empty for others.
  const std::string& text() const;
  int64_t integer() const { return kind() == Kind::kInt ? std::get<int64_t>(v_) : 0; }
  bool boolean() const { return kind() == Kind::kBool && std::get<bool>(v_); }
  // Empty containers for values of other kinds.
  const List& list() const;
  const Map& map() const;
  const Record& record() const;

  // What `if` tests: false for none, false, 0 and empty texts, lists and maps.
  bool Truthy() const;
  // The plain printed form: texts as they are, numbers in decimal, none as
  // "", lists as "[a b]", maps as "map[k:v]", records as "{v1 v2}".
  std::string String() const;
  // The field of a record or the entry of a map (none when the map lacks it).
  Result<Value> Field(std::string_view name) const;
  // A short name of the kind, for error texts.
  const char* KindName() const;

 private:
  std::variant<std::monostate, std::string, int64_t, bool, std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>, Html>
      v_;
};

}  // namespace qv::tmpl
