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
// Readers, writers and bulk copies are those of base/io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::net {

using io::IoResult;
using io::Reader;
using io::Writer;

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

class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  // Ends the connection as a failure, where the transport can tell one from
  // a clean end (TCP: a reset, not a FIN), so the peer never takes what it
  // got for the whole; else the same as Close.
  virtual Error Abort() { return Close(); }
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // The deadline setters fail only on a connection that is closed, whose
  // next operation fails too: callers that go on to use it may drop theirs.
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

using io::AsBytes;
using io::ReadFull;
using io::WriteAll;

}  // namespace qv::net
