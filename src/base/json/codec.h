// Encoding and decoding of records through field tables, with the system's
// JSON rules.
//
// A record lists its fields once, in order, with their keys:
//
//   struct Cookie { std::string Type; std::string Value; };
//   template <>
//   struct json::Fields<Cookie> {   // at namespace qv (or inside qv::json)
//     static constexpr auto kFields =
//         std::make_tuple(json::F("Type", &Cookie::Type), json::F("Value", &Cookie::Value));
//   };
//
//   Result<std::string> s = json::Encode(cookie);   // {"Type":"user_c","Value":"..."}
//   Error e = json::Decode(text, cookie);
//
// Writing: an object with every field's key in table order, none left out;
// texts escaped as in quote.h; times as Rfc3339Time texts. Encoding fails
// only for values JSON cannot hold (NaN, infinities, an invalid RawValue, a
// time outside years 0-9999).
//
// Reading merges into the given value, as the system's peers expect:
// - a key matches the field with exactly that key, else the first field whose
//   key equals it ignoring ASCII case; unknown keys are ignored;
// - an absent key leaves its field as it was;
// - null leaves a text, number, boolean, time or record as it was, and sets
//   an optional to none, a vector or map to empty;
// - a value of the wrong kind, a number outside the field's type (an integer
//   field takes integers only: 1.5, 1e2 and 300-into-int8 fail), or a time
//   text that is not RFC 3339 fails the whole decoding. The target may then
//   be partly filled: callers treat it as undecodable.
// Error texts name the kind and the field path ("json: number out of range
// for int8 (field device.status)") and never quote the input.
//
// Field types: std::string, bool, every integer type, double, Rfc3339Time,
// records with a Fields table, std::vector<T>, std::optional<T>,
// std::map<std::string, T> (written with keys in byte order) and RawValue.
//
// Lists and maps, null and empty: a plain std::vector or std::map is always
// written as [] or {}. Where the wire form must tell "never set" (null) from
// "empty" ([] or {}), the field is std::optional<std::vector<T>> or
// std::optional<std::map<...>>: nullopt is written as null and null is read
// as nullopt. Decoding an array replaces the vector's content; decoding an
// object into a map adds or replaces entries and keeps the others.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/rfc3339_time.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace qv::json {

// One entry of a field table.
template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
};
template <class C, class M>
constexpr FieldDef<C, M> F(std::string_view key, M C::*member) {
  return {key, member};
}

// Specialised per record with `static constexpr auto kFields = std::make_tuple(F(...), ...)`.
template <class T>
struct Fields;

template <class T>
concept Record = requires { Fields<T>::kFields; };

// A JSON value passed through as text (compact). Empty means none and is
// written as null; a JSON null read into it is kept as the text "null".
struct RawValue {
  std::string json;
  bool operator==(const RawValue&) const = default;
};

// A decoding failure; path is the chain of field keys down to the failing one.
class DecodeError : public ErrorBase {
 public:
  DecodeError(std::string what, std::string path) : what_(std::move(what)), path_(std::move(path)) {}
  std::string Message() const override;
  const std::string& path() const { return path_; }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
  std::string path_;
};

namespace detail {
Error Mismatch(const Value& v, std::string_view type_name);
Error OutOfRange(std::string_view type_name);
Error InField(Error err, std::string_view key);
// Index of the field a key fills (exact, else ASCII case-insensitive), or -1.
int FindField(const std::string_view* keys, size_t n, std::string_view key);
Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type_name, int64_t& out);
Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type_name, uint64_t& out);

template <class I>
constexpr std::string_view IntName() {
  constexpr int bits = std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0);
  if constexpr (std::is_signed_v<I>) {
    return bits == 8 ? "int8" : bits == 16 ? "int16" : bits == 32 ? "int32" : "int64";
  } else {
    return bits == 8 ? "uint8" : bits == 16 ? "uint16" : bits == 32 ? "uint32" : "uint64";
  }
}
}  // namespace detail

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Error Read(const Value& v, std::string& out);
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Error Read(const Value& v, bool& out);
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Error Read(const Value& v, I& out) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      Error e = detail::ReadSigned(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::IntName<I>(), x);
      if (!e && !v.is_null()) out = static_cast<I>(x);
      return e;
    } else {
      uint64_t x = 0;
      Error e = detail::ReadUnsigned(v, std::numeric_limits<I>::max(), detail::IntName<I>(), x);
      if (!e && !v.is_null()) out = static_cast<I>(x);
      return e;
    }
  }
};

template <>
struct Codec<double> {
  static void Write(Writer& w, double v) { w.Double(v); }
  static Error Read(const Value& v, double& out);
};

template <>
struct Codec<Rfc3339Time> {
  static void Write(Writer& w, const Rfc3339Time& v);
  static Error Read(const Value& v, Rfc3339Time& out);
};

template <>
struct Codec<RawValue> {
  static void Write(Writer& w, const RawValue& v);
  static Error Read(const Value& v, RawValue& out);
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static Error Read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static Error Read(const Value& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return detail::Mismatch(v, "array");
    std::vector<T> items;
    items.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      T item{};
      if (Error err = Codec<T>::Read(e, item)) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static Error Read(const Value& v, std::map<std::string, T>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return detail::Mismatch(v, "object");
    for (const auto& m : v.get_object()) {
      T item{};
      if (Error err = Codec<T>::Read(m.value(), item)) return err;
      out.insert_or_assign(std::string(m.key()), std::move(item));
    }
    return {};
  }
};

template <Record T>
struct Codec<T> {
  static constexpr auto& kTable = Fields<T>::kFields;
  static constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::kFields)>>;
  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Fields<T>::kFields);

  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          ((w.Key(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::Write(w, v.*(f.member))), ...);
        },
        kTable);
    w.EndObject();
  }

  static Error Read(const Value& v, T& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return detail::Mismatch(v, "object");
    for (const auto& m : v.get_object()) {
      int idx = detail::FindField(kKeys.data(), kCount, m.key());
      if (idx < 0) continue;
      if (Error err = ReadField(static_cast<size_t>(idx), m.value(), out, std::make_index_sequence<kCount>())) {
        return detail::InField(std::move(err), kKeys[idx]);
      }
    }
    return {};
  }

 private:
  template <size_t... Is>
  static Error ReadField(size_t idx, const Value& v, T& out, std::index_sequence<Is...>) {
    Error err;
    (void)((idx == Is ? (err = ReadOne(std::get<Is>(kTable), v, out), true) : false) || ...);
    return err;
  }
  template <class C, class M>
  static Error ReadOne(const FieldDef<C, M>& f, const Value& v, T& out) {
    return Codec<M>::Read(v, out.*(f.member));
  }
};

// The JSON text of a value.
template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  Codec<T>::Write(w, v);
  if (w.error()) return Fail(w.error());
  return std::move(w).Take();
}

// Writes a value into a writer that is composing a larger text.
template <class T>
void EncodeTo(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
}

// Decodes an already parsed value into out (merging, as above).
template <class T>
Error DecodeValue(const Value& v, T& out) {
  return Codec<T>::Read(v, out);
}

// Decodes a text holding exactly one value (see Parse).
template <class T>
Error Decode(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  return DecodeValue(*v, out);
}

// Decodes the first value of a text and ignores what follows (see
// ParseFirst: a text of white space only gives Eof()).
template <class T>
Error DecodeFirst(std::string_view text, T& out) {
  auto v = ParseFirst(text);
  if (!v) return v.error();
  return DecodeValue(v->value, out);
}

}  // namespace qv::json
