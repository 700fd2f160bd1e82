// A JSON writer with the system's rules: compact (no white space), texts
// quoted by AppendQuoted ("<", ">", "&" escaped, invalid UTF-8 as \ufffd),
// integers in decimal, floating-point numbers in their shortest round-trip
// form (plain digits for 1e-6 <= |x| < 1e21, otherwise an exponent such as
// 1e+21 or 1e-7).
//
// Commas and colons are placed by the writer: call Key before each member
// value and the value functions in order. A value that cannot be written
// (NaN, an infinity, an invalid raw text) records the first such error; the
// text is then unusable and error() says why.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::json {

class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // A JSON text, checked and written again in compact form with our escaping.
  void Raw(std::string_view json);
  // A parsed value, members in their order.
  void Any(const boost::json::value& v);

  // Records the first failure; later calls keep it.
  void SetError(Error err);
  const Error& error() const { return err_; }

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_items_;  // one entry per open object or array
  bool after_key_ = false;
  Error err_;
};

}  // namespace qv::json
