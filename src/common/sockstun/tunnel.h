// TunnelTCP: starts a tunnelled connection of the local SOCKS5 server.
#pragma once

#include "base/net/conn.h"
#include "base/sync.h"
#include "common/socks/message.h"

namespace qv::sockstun {

// Writes the client's request into a fresh tunnel stream (within t), then
// relays client <-> stream with CopyLoopTimeout and t. The client gets no
// answer here: the proxy server's reply reaches it through the relay. When
// the request cannot be written, logs "fail to write request through tunnel"
// and closes both connections.
void TunnelTCP(const socks::SocksRequest& request, net::ConnPtr client, net::ConnPtr stream, Duration t);

}  // namespace qv::sockstun
