/*
 * Connects over TCP, wraps the socket with the dialer's time-out and hands it out only once
 * negotiation has succeeded.
 */
#include "common/socks/dialer.h"

#include "base/net/tcp.h"

namespace qv::socks {

Result<SocksConnPtr> SocksDialer::Dial(std::string_view address) const {
  auto tcp = net::DialTcp(address, Timeout);
  if (!tcp) return Fail(tcp.error());
  auto conn = std::make_shared<SocksConn>(*tcp, Timeout);
  AnonymousClientAuthenticator anonymous;
  // A null Auth falls back to the anonymous negotiation.
  ClientAuthenticator& auth = Auth ? *Auth : anonymous;
  if (auto e = auth.ClientAuthenticate(*conn)) {
    (void)conn->Close();
    return Fail(e);
  }
  return conn;
}

}  // namespace qv::socks
