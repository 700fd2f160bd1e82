/*
 * Holds the non-template part of the codec: key lookup, range-checked integers, error building and
 * the codecs of the scalar types and RawValue. Each Read assigns out only after its checks pass,
 * so a failed one leaves its own target as it was. Errors start with an empty path, and the record
 * codec adds a key through InField at each level as they return.
 */
#include "base/json/codec.h"

#include <cmath>

namespace qv::json {

std::string DecodeError::Message() const {
  std::string out = "json: " + what_;
  if (!path_.empty()) out += " (field " + path_ + ")";
  return out;
}

namespace detail {

namespace {

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, independent of locale; bytes outside ASCII must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Error Mismatch(const Value& v, std::string_view type_name) {
  return DecodeError("cannot decode " + std::string(KindName(v)) + " into " + std::string(type_name), "");
}

Error OutOfRange(std::string_view type_name) {
  return DecodeError("number out of range for " + std::string(type_name), "");
}

// Builds the path from the inside out: a failure under "status" gets that path first, then
// "device.status" when the enclosing record adds its key. List and map codecs pass errors on
// unchanged, so indexes and map keys don't appear. Other error types are returned as they came.
Error InField(Error err, std::string_view key) {
  if (const auto* d = err.As<DecodeError>()) {
    std::string path(key);
    if (!d->path().empty()) path += "." + d->path();
    return DecodeError(d->what(), std::move(path));
  }
  return err;
}

// Two passes let an exact match later in the table beat an earlier folded one: with keys "ID" and
// "id", the key "id" gives 1, where a single folded pass would give 0.
int FindField(const std::string_view* keys, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Null succeeds without setting out, so Codec<I>::Read tests for null again before it stores the
// result.
Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type_name, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < min || x > max) return OutOfRange(type_name);
    out = x;
    return {};
  }
  // Above the int64 range, or a fraction, exponent or integer too large for
  // 64 bits (which all arrive as doubles).
  if (v.is_number()) return OutOfRange(type_name);
  return Mismatch(v, type_name);
}

Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type_name, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    // The sign is tested before the cast: -1 would become the largest uint64_t and pass the limit
    // of a 64-bit field.
    if (x < 0 || static_cast<uint64_t>(x) > max) return OutOfRange(type_name);
    out = static_cast<uint64_t>(x);
    return {};
  }
  // The parser uses this kind only for integers above the int64 range; smaller ones took the
  // branch above.
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > max) return OutOfRange(type_name);
    out = x;
    return {};
  }
  if (v.is_number()) return OutOfRange(type_name);
  return Mismatch(v, type_name);
}

}  // namespace detail

Error Codec<std::string>::Read(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::Mismatch(v, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Error Codec<bool>::Read(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return detail::Mismatch(v, "bool");
  out = v.get_bool();
  return {};
}

Error Codec<double>::Read(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return detail::Mismatch(v, "float64");
  // Integer kinds convert too, and may round: 9007199254740993 becomes 9007199254740992.
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return detail::OutOfRange("float64");
  out = d;
  return {};
}

void Codec<Rfc3339Time>::Write(Writer& w, const Rfc3339Time& v) {
  // SetError doesn't stop the writing; Encode checks the writer's error after the whole value and
  // then returns that instead of the text.
  if (!v.Formattable()) w.SetError(Error::New("json: time outside years 0-9999"));
  w.String(v.Format());
}

Error Codec<Rfc3339Time>::Read(const Value& v, Rfc3339Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::Mismatch(v, "time");
  auto t = Rfc3339Time::Parse(v.get_string());
  if (!t) return DecodeError("invalid RFC 3339 time", "");
  out = *t;
  return {};
}

void Codec<RawValue>::Write(Writer& w, const RawValue& v) {
  // Something must follow a key already written, so an empty value becomes null.
  if (v.json.empty()) {
    w.Null();
  } else {
    w.Raw(v.json);
  }
}

Error Codec<RawValue>::Read(const Value& v, RawValue& out) {
  // Serialises the parsed value again rather than copying the input, which is why null arrives as
  // the text "null" instead of leaving out alone.
  Writer w;
  w.Any(v);
  if (w.error()) return DecodeError("number out of range for raw value", "");
  out.json = std::move(w).Take();
  return {};
}

}  // namespace qv::json
