/*
 * Opens TCP connections, plain or with a TLS client handshake completed on top. The TLS path
 * checks the network, the context and the server name before it dials, so a bad setup fails
 * without any traffic.
 */
#include "client/common/conn/dialer.h"

#include "base/net/ip.h"
#include "base/net/tls.h"

namespace qv::conn {

namespace {

Error CheckNetwork(std::string_view network) {
  if (network == "tcp") return {};
  return Error::New("dial " + std::string(network) + ": unknown network " + std::string(network));
}

}  // namespace

Result<net::ConnPtr> StandardDialer::Dial(std::string_view network, std::string_view address) {
  if (auto e = CheckNetwork(network)) return Fail(e);
  Deadline deadline;
  // With Timeout at zero or below the deadline stays unset.
  if (Timeout > Duration::zero()) deadline = env_->Now() + Timeout;
  return env_->DialTcp(address, deadline, {});
}

Result<net::ConnPtr> StandardDialer::DialTLSWithConfig(std::string_view network, std::string_view address,
                                                       const TlsConfig& config) {
  if (auto e = CheckNetwork(network)) return Fail(e);
  if (!config.Context) return Fail(Error::New("tls: no trust roots configured"));
  std::string name = config.ServerName;
  if (name.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    name = hp->host;
  }
  // The handshake runs on the connection's own (steady) clock.
  Deadline handshake;
  // Taken before the dial, so the time the dial uses is deducted from the handshake: with a
  // Timeout of 10 s, a dial of 4 s leaves 6 s.
  if (Timeout > Duration::zero()) handshake = After(Timeout);
  auto tcp = Dial(network, address);
  if (!tcp) return Fail(tcp.error());
  auto c = net::TlsClientHandshake(*tcp, config.Context, name, handshake);
  if (!c) return Fail(c.error());
  return net::ConnPtr(*c);
}

}  // namespace qv::conn
