// An in-memory pair of connected full-duplex connections.
//
// What one end writes the other end reads, in both directions. Each Write is
// copied once into a chunk of its own and handed over whole (all or nothing);
// a Read returns bytes of one chunk only, never of two, and a 0-byte write
// reaches the reader as a 0-byte read with no error. With no limit a
// direction holds whatever its writer produces until the reader takes it, so
// writes never wait.
//
// Deadlines (SetReadDeadline, SetWriteDeadline; they never fail) apply to the
// operation under way and to later ones: a passed deadline gives TimeoutError
// ("i/o timeout"), except that bytes left over from a chunk an earlier read
// took are returned at once. Closing either end stops both directions: each
// end still reads what the other had written before the close, then end of
// stream (EofError); writes on either end fail with "write: broken pipe".
// Close always succeeds and may be called any number of times. LocalAddr and
// RemoteAddr give an empty address. One reader and one writer per end may
// work at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/net/conn.h"

namespace qv::io {

// The error of a passed deadline on an in-memory pair.
using TimeoutError = ::qv::TimeoutError;

class Direction;

// One end of a pair.
class BytePipeConn : public net::Conn {
 public:
  BytePipeConn(std::shared_ptr<Direction> r, std::shared_ptr<Direction> w) : r_(std::move(r)), w_(std::move(w)) {}

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;

  // Writes one chunk of n bytes that fill produces in place (say, straight
  // from a socket), saving the copy Write makes. When fill fails nothing is
  // written and its error is returned.
  net::IoResult WriteFrom(size_t n, const std::function<Error(std::span<uint8_t>)>& fill);

  // Closes the pair as Close does and frees what both directions hold:
  // reads on either end then end at once (end of stream) instead of
  // draining it; at most the rest of a chunk a read already took is still
  // returned.
  void Discard();

 private:
  std::shared_ptr<Direction> r_, w_;
};

// Makes a pair (first end, second end). A direction holding limit bytes or
// more makes writers wait until the reader takes some; 0 or less: no limit.
std::pair<std::shared_ptr<BytePipeConn>, std::shared_ptr<BytePipeConn>> NewBytePipe(int64_t limit);

}  // namespace qv::io
