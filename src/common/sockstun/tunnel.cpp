/*
 * Sends the SOCKS request down the tunnel stream under a write deadline of t, then moves both
 * connections into a relay that copies between them.
 */
#include "common/sockstun/tunnel.h"

#include "base/log.h"
#include "common/socks/copy.h"

namespace qv::sockstun {

void TunnelTCP(const socks::SocksRequest& request, net::ConnPtr client, net::ConnPtr stream, Duration t) {
  (void)stream->SetWriteDeadline(After(t));
  if (auto w = socks::WriteSocksRequest(*stream, request); w.err) {
    log::Error("fail to write request through tunnel", {{"timeout", t}, {"err", w.err}});
    (void)client->Close();
    (void)stream->Close();
    return;
  }
  socks::CopyLoopTimeout(std::move(client), std::move(stream), t);
}

}  // namespace qv::sockstun
