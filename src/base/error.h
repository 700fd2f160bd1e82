// Error values shared by every layer.
//
// An Error is a cheap value: empty means "no error"; otherwise it holds a
// shared, immutable payload of some kind derived from ErrorBase. Callers find
// a kind with As<T>() (which also looks through wrapped causes), and the
// network layer asks Timeout() and Temporary(). Errors keep their kind on the
// way up: wrap with context (Wrap) instead of re-texting them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv {

class Error;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  virtual bool Timeout() const { return false; }
  virtual bool Temporary() const { return false; }
  // The error this one wraps, if any.
  virtual const Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  template <class T>
    requires std::is_base_of_v<ErrorBase, std::decay_t<T>>
  Error(T&& payload)  // NOLINT(google-explicit-constructor): errors convert like values
      : p_(std::make_shared<const std::decay_t<T>>(std::forward<T>(payload))) {}

  // A plain error text.
  static Error New(std::string text);

  // True when this holds an error.
  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // The error's text; empty when there is none.
  std::string Text() const { return p_ ? p_->Message() : std::string(); }

  // The first payload of kind T in this error or its chain of causes.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e && e->p_; e = e->p_->Cause()) {
      if (auto* t = dynamic_cast<const T*>(e->p_.get())) return t;
    }
    return nullptr;
  }
  template <class T>
  bool Is() const { return As<T>() != nullptr; }

  bool Timeout() const { return p_ && p_->Timeout(); }
  bool Temporary() const { return p_ && p_->Temporary(); }

  const ErrorBase* payload() const { return p_.get(); }
  // Same payload object (sentinel identity).
  bool SameAs(const Error& other) const { return p_ == other.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain text.
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Context in front of a cause: "context: cause". Kind queries see the cause.
class WrappedError : public ErrorBase {
 public:
  WrappedError(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Message() const override { return context_.empty() ? cause_.Text() : context_ + ": " + cause_.Text(); }
  bool Timeout() const override { return cause_.Timeout(); }
  bool Temporary() const override { return cause_.Temporary(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string context_;
  Error cause_;
};

inline Error Wrap(std::string context, Error cause) {
  if (!cause) return cause;
  return WrappedError(std::move(context), std::move(cause));
}

// A deadline passed: "i/o timeout".
class TimeoutError : public ErrorBase {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

// End of stream: the peer finished cleanly before the operation read anything.
class EofError : public ErrorBase {
 public:
  std::string Message() const override { return "EOF"; }
};

// The stream ended in the middle of a unit that had begun.
class UnexpectedEofError : public ErrorBase {
 public:
  std::string Message() const override { return "unexpected EOF"; }
};

// An operation on a connection or listener that was closed locally.
class ClosedError : public ErrorBase {
 public:
  std::string Message() const override { return "use of closed network connection"; }
};

// The caller gave the operation up: "operation was canceled".
class CanceledError : public ErrorBase {
 public:
  std::string Message() const override { return "operation was canceled"; }
};

// An operating-system error number, with the system's text in lower case.
class SysError : public ErrorBase {
 public:
  explicit SysError(int code);
  int code() const { return code_; }
  std::string Message() const override;
  bool Timeout() const override;
  bool Temporary() const override;

 private:
  int code_;
};

// A failed network operation: "op network addr: cause", like
// "dial tcp 127.0.0.1:1: connect: connection refused".
class OpError : public ErrorBase {
 public:
  OpError(std::string op, std::string network, std::string addr, Error cause)
      : op_(std::move(op)), network_(std::move(network)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  std::string Message() const override;
  bool Timeout() const override { return cause_.Timeout(); }
  bool Temporary() const override { return cause_.Temporary(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string op_, network_, addr_;
  Error cause_;
};

// A failed host-name look-up: "lookup NAME: TEXT".
class DnsError : public ErrorBase {
 public:
  DnsError(std::string name, std::string text, bool not_found, bool timeout, bool temporary)
      : name_(std::move(name)), text_(std::move(text)), not_found_(not_found), timeout_(timeout), temporary_(temporary) {}
  std::string Message() const override { return "lookup " + name_ + ": " + text_; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return temporary_ || timeout_; }
  bool NotFound() const { return not_found_; }

 private:
  std::string name_, text_;
  bool not_found_, timeout_, temporary_;
};

// Shared sentinels and tests.
Error Eof();
Error UnexpectedEof();
Error ErrTimeout();
Error ErrClosed();
Error ErrCanceled();
inline bool IsEof(const Error& e) { return e.As<EofError>() != nullptr; }
inline bool IsUnexpectedEof(const Error& e) { return e.As<UnexpectedEofError>() != nullptr; }
inline bool IsClosed(const Error& e) { return e.As<ClosedError>() != nullptr; }
inline bool IsCanceled(const Error& e) { return e.As<CanceledError>() != nullptr; }

}  // namespace qv
