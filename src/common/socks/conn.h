// SocksConn: a connection of the SOCKS layer with its per-operation
// time-out. Every read and write that the negotiation, the message reading
// and the relays do on it is given a deadline of now plus Timeout; the
// deadline stays until the next operation sets its own. All operations act
// on the wrapped connection unchanged.
#pragma once

#include <memory>

#include "base/net/splice.h"
#include "base/sync.h"

namespace qv::socks {

class SocksConn : public net::PassThroughConn {
 public:
  SocksConn(net::ConnPtr conn, Duration timeout) : PassThroughConn(std::move(conn)), Timeout(timeout) {}

  bool Plain() const override { return true; }

  // The time allowed for each single read or write.
  Duration Timeout;
};

using SocksConnPtr = std::shared_ptr<SocksConn>;

}  // namespace qv::socks
