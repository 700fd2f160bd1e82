// The one byte-connection interface every layer offers.
//
// Rules every implementation keeps:
//  1. A deadline applies to the operation under way and to later ones until
//     it is changed; a passed deadline fails the operation with TimeoutError.
//  2. Close() is idempotent and wakes a Read or Write blocked in another
//     thread at once; later operations fail with ClosedError.
//  3. One reader and one writer may work at the same time.
//  4. A read of 0 bytes with no error is legal; end of stream is an error
//     value (EofError), never a bare 0.
// Write writes every byte or returns an error (with the count that went out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::net {

struct IoResult {
  size_t n = 0;
  Error err;
};

// A network address: its network ("tcp", "udp", "pipe", ...), host text
// (an IP literal for IP networks) and port.
struct Addr {
  std::string network;
  std::string host;
  uint16_t port = 0;

  // "host:port", with an IPv6 literal in brackets; just the host when the
  // network carries no port.
  std::string String() const;
  bool empty() const { return network.empty() && host.empty() && port == 0; }
  bool operator==(const Addr&) const = default;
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

class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline d) {
    if (auto e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
  }
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; Close() from another thread wakes it
  // with ClosedError.
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Reads exactly buf.size() bytes: EofError when the stream ends before the
// first byte, UnexpectedEofError when it ends later.
Error ReadFull(Reader& r, std::span<uint8_t> buf);
// Writes all of buf (one Write call; loops only if the writer returns short).
Error WriteAll(Writer& w, std::span<const uint8_t> buf);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qv::net
