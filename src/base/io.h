// Byte streams: readers, writers and the one bulk copy between them, with
// the semantics of Go's io package.
//
// A Read of 0 bytes with no error is legal; the end of a stream is EofError,
// never a bare 0. Write writes every byte or returns an error with the count
// that went out.
//
// Copy moves a stream in bulk. A reader that can hand its bytes over better
// than a loop of Reads (from its own buffer, or in the kernel) implements
// WriterTo; a writer that can take them better implements ReaderFrom. Copy
// asks the source first, then the destination, and else moves them through
// a buffer that starts small and grows to kCopyBuffer once a read fills it,
// so an idle copy holds little memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qv::io {

struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> buf) = 0;
};

// Writes everything the reader holds to dst until the stream ends (no error
// then) or something fails; n counts the bytes written.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual IoResult WriteTo(Writer& dst) = 0;
};

// Reads src to its end (no error then) or until something fails, writing
// what it reads; n counts the bytes written.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual IoResult ReadFrom(Reader& src) = 0;
};

// Reads at most n bytes of r, then gives EofError; n counts down as bytes
// come.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  IoResult Read(std::span<uint8_t> buf) override;

  Reader& Source() const { return r_; }
  int64_t Left() const { return n_; }
  // Counts bytes moved past Read (by a copy that reaches the source itself).
  void Consume(size_t n) { n_ -= static_cast<int64_t>(n); }

 private:
  Reader& r_;
  int64_t n_;
};

// The largest piece one step of a copy moves.
inline constexpr size_t kCopyBuffer = 64 * 1024;
// What a copy's buffer starts with.
inline constexpr size_t kCopySmallBuffer = 4 * 1024;

// Moves src to dst until src ends (empty error) or something fails: through
// src's WriterTo, else dst's ReaderFrom, else CopyBuffer.
IoResult Copy(Writer& dst, Reader& src);
// Moves exactly n bytes (Copy through a LimitedReader): UnexpectedEofError
// when src ends before.
IoResult CopyN(Writer& dst, Reader& src, int64_t n);
// Copy through a buffer, asking neither side for a better way: the fallback
// of WriterTo and ReaderFrom implementations.
IoResult CopyBuffer(Writer& dst, Reader& src);

// Reads exactly buf.size() bytes: EofError when the stream ends before the
// first byte, UnexpectedEofError when it ends later.
Error ReadFull(Reader& r, std::span<uint8_t> buf);
// Writes all of buf (one Write call; loops only if the writer returns short).
Error WriteAll(Writer& w, std::span<const uint8_t> buf);
// Reads r to its end; fails when more than limit bytes come.
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qv::io
