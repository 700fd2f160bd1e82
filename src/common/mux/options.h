// Settings of a multiplexer session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/sync.h"

namespace qv::mux {

struct Options {
  // The session ends when this long passes without a frame from the peer
  // (0: never). SetIdleTime changes it later.
  Duration idle = Duration::zero();
  // Deadline of the FIN and RST frames the session writes on its own, so a
  // peer that stops reading cannot hold the connection's writer for ever.
  Duration close_timeout = std::chrono::seconds(60);
  // The most received data a stream holds for its reader. Nothing on the
  // wire tells the peer to slow down, so a stream whose data would go past
  // this is reset instead (see stream.h).
  size_t max_unread = size_t{4} << 20;
  // Server only: peer-opened streams waiting for Accept; the peer's SYN for
  // one more is answered with RST.
  size_t accept_backlog = 1024;
  // Server only: peer-opened streams use in-memory pipes (true) or loopback
  // socket pipes (false). A client always uses in-memory pipes.
  bool mem_pipe = true;
  // Client only: ids already given out; the first stream gets ids_given + 1.
  // Lets a test reach the end of the 32-bit id space.
  uint32_t ids_given = 0;
};

}  // namespace qv::mux
