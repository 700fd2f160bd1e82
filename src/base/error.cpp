/*
 * Builds error texts, sorts system error numbers into time-outs and temporary failures, and hands
 * out the shared sentinels. Each sentinel function creates its payload once and returns copies of
 * that Error. Two results of Eof() therefore satisfy SameAs, while a newly built EofError matches
 * by kind only.
 */
#include "base/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace qv {

Error Error::New(std::string text) { return TextError(std::move(text)); }

SysError::SysError(int code) : code_(code) {}

std::string SysError::Message() const {
  char buf[256];
  // The text is taken from the returned pointer, since this form of strerror_r may return a static
  // string and leave buf unused.
  const char* s = strerror_r(code_, buf, sizeof buf);
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool SysError::Timeout() const { return code_ == ETIMEDOUT; }

bool SysError::Temporary() const {
  switch (code_) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string OpError::Message() const {
  // An empty part drops out together with its space: op "read" alone gives "read: " and the cause.
  std::string s = op_;
  if (!network_.empty()) s += " " + network_;
  if (!addr_.empty()) s += " " + addr_;
  return s + ": " + cause_.Text();
}

// The sentinels are never destroyed: detached tasks may still return them
// while the process runs its exit handlers.
Error Eof() {
  static const Error* e = new Error(EofError());
  return *e;
}
Error UnexpectedEof() {
  static const Error* e = new Error(UnexpectedEofError());
  return *e;
}
Error ErrTimeout() {
  static const Error* e = new Error(TimeoutError());
  return *e;
}
Error ErrClosed() {
  static const Error* e = new Error(ClosedError());
  return *e;
}
Error ErrCanceled() {
  static const Error* e = new Error(CanceledError());
  return *e;
}

}  // namespace qv
