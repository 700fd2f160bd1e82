/*
 * Appends JSON to one string as the calls arrive, without building a tree. BeforeValue and Key
 * share has_items_ and after_key_ to place commas: has_items_ is a stack of flags for the open
 * containers, and after_key_ tells the next value that Key has already dealt with the comma. Raw
 * parses its text and hands the result to Any, which replays it through the same public calls.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/json/quote.h"
#include "base/json/reader.h"

namespace qv::json {

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  // In [1,2] the first value finds the flag false and sets it; the second finds it true and writes
  // the comma.
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SetError(Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    // The null holds the value's place, so commas and nesting stay consistent after the error.
    out_ += "null";
    return;
  }
  // Plain digits in the middle range, an exponent outside it; the exponent
  // loses its leading zero (1e-07 -> 1e-7) as the peers write it.
  double a = std::fabs(v);
  // Zero is below 1e-6 too, but is kept out so that it prints as 0 and not with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  size_t n = s.size();
  // Only negative exponents can have the extra zero, since large ones start at e+21. A three-digit
  // exponent such as e-100 does not match and stays whole.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out_ += s;
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::Key(std::string_view key) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  // The parent's flag was already set when this object began, so popping is enough for the next
  // sibling to get its comma.
  if (!has_items_.empty()) has_items_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
}

void Writer::Raw(std::string_view json) {
  auto v = Parse(json);
  if (!v) {
    SetError(Error::New("json: invalid raw value"));
    Null();
    return;
  }
  Any(*v);
}

void Writer::Any(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Any(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& m : v.get_object()) {
        Key(m.key());
        Any(m.value());
      }
      EndObject();
      break;
  }
}

void Writer::SetError(Error err) {
  if (!err_) err_ = std::move(err);
}

}  // namespace qv::json
