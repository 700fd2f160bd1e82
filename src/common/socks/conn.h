// SocksConn: a connection of the SOCKS layer with its per-operation
// time-out. Every read and write that the negotiation, the message reading
// and the relays do on it is given a deadline of now plus Timeout; the
// deadline stays until the next operation sets its own. All operations act
// on the wrapped connection unchanged.
#pragma once

#include <memory>

#include "base/net/wrap.h"
#include "base/sync.h"

namespace qv::socks {

class SocksConn : public net::ConnWrapper {
 public:
  SocksConn(net::ConnPtr conn, Duration timeout) : ConnWrapper(std::move(conn)), Timeout(timeout) {}

  // The time allowed for each single read or write.
  Duration Timeout;
};

using SocksConnPtr = std::shared_ptr<SocksConn>;

}  // namespace qv::socks
