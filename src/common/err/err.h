// The error kinds the whole client shares, told apart by type:
//  - ErrorStatus: a numeric status (an HTTP status of the control service, or
//    the status a proxy server refused a tunnel login with);
//  - LocalError: a message key beginning with "I_ERR_", shown through one of
//    two text tables;
//  - ServerRespError: an error reply of the control service (code, message).
// The tables are constant; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::err {

class ErrorStatus : public ErrorBase {
 public:
  explicit ErrorStatus(int64_t status) : status_(status) {}
  int64_t status() const { return status_; }
  // The status table's text; "status: %d" for a status the table lacks.
  std::string Message() const override;
  // Every status may be retried.
  bool Recoverable() const { return true; }

 private:
  int64_t status_;
};

class LocalError : public ErrorBase {
 public:
  explicit LocalError(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  // The key itself.
  std::string Message() const override { return key_; }
  // The key's text for a language: the Simplified-Chinese table for exactly
  // "zh_CN", the English one for anything else. A key the chosen table lacks
  // gives that table's fall-back text.
  std::string Message(std::string_view lang) const;

 private:
  std::string key_;
};

class ServerRespError : public ErrorBase {
 public:
  ServerRespError(int64_t code, std::string msg) : Code(code), Msg(std::move(msg)) {}
  // Msg unchanged.
  std::string Message() const override { return Msg; }

  int64_t Code;
  std::string Msg;
};

inline ServerRespError NewServerRespError(int64_t code, std::string msg) {
  return ServerRespError(code, std::move(msg));
}

}  // namespace qv::err
