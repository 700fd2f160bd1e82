/*
 * Implements the dynamic values templates work on, and the record, a list of named fields kept in
 * insertion order. Truthy, String and Field switch on kind() and then read the content through the
 * typed accessors. Those accessors never fail: asked for another kind, they return a shared empty
 * object. Lists, maps and records sit behind shared pointers to const.
 */
#include "template/value.h"

namespace qv::tmpl {

// Goes through Set, so a repeated name keeps its first position and its last value: a=1, b=2, a=3
// gives a=3, b=2.
Record::Record(std::initializer_list<std::pair<std::string, Value>> fields) {
  for (const auto& [name, value] : fields) Set(name, value);
}

void Record::Set(std::string name, Value value) {
  for (auto& f : fields_) {
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into fields_, so it must not outlive the record.
const Value* Record::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

const std::string& Value::text() const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* h = std::get_if<Html>(&v_)) return h->text;
  return empty;
}

const List& Value::list() const {
  static const List empty;
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? **p : empty;
}

const Map& Value::map() const {
  static const Map empty;
  auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? **p : empty;
}

const Record& Value::record() const {
  static const Record empty;
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? **p : empty;
}

bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNone: return false;
    case Kind::kText:
    case Kind::kHtml: return !text().empty();
    case Kind::kInt: return integer() != 0;
    case Kind::kBool: return boolean();
    case Kind::kList: return !list().empty();
    case Kind::kMap: return !map().empty();
    // True even without fields, unlike an empty list or map.
    case Kind::kRecord: return true;
  }
  return false;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNone: return "";
    case Kind::kText:
    case Kind::kHtml: return text();
    case Kind::kInt: return std::to_string(integer());
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list().size(); ++i) {
        if (i) out += ' ';
        out += list()[i].String();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : map()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.String();
      }
      return out + "]";
    }
    case Kind::kRecord: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : record().fields()) {
        if (!first) out += ' ';
        first = false;
        // Values only, without names: a record with a=1 and b=x prints as {1 x}, while a map
        // prints map[a:1 b:x].
        out += v.String();
      }
      return out + "}";
    }
  }
  return "";
}

// A missing name is an error in a record but yields an empty value in a map. Reading a field from
// that empty value then fails: with .A.B on a map lacking A, the first step succeeds and the
// second reports no entry for key "B".
Result<Value> Value::Field(std::string_view name) const {
  switch (kind()) {
    case Kind::kRecord:
      if (const Value* v = record().Find(name)) return *v;
      return Fail(Error::New("can't evaluate field " + std::string(name) + " in type record"));
    case Kind::kMap: {
      auto it = map().find(name);
      return it == map().end() ? Value() : it->second;
    }
    case Kind::kNone:
      return Fail(Error::New("nil data; no entry for key \"" + std::string(name) + "\""));
    default:
      return Fail(Error::New("can't evaluate field " + std::string(name) + " in type " + KindName()));
  }
}

const char* Value::KindName() const {
  switch (kind()) {
    case Kind::kNone: return "none";
    case Kind::kText: return "text";
    case Kind::kInt: return "integer";
    case Kind::kBool: return "boolean";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return "record";
    case Kind::kHtml: return "html";
  }
  return "?";
}

}  // namespace qv::tmpl
