#include "client/common/conn/dialer.h"

#include "base/net/ip.h"
#include "base/net/tcp.h"

namespace qv::conn {

namespace {

Error CheckNetwork(std::string_view network) {
  if (network == "tcp") return {};
  return Error::New("dial " + std::string(network) + ": unknown network " + std::string(network));
}

}  // namespace

Result<net::ConnPtr> StandardDialer::Dial(std::string_view network, std::string_view address) {
  if (auto e = CheckNetwork(network)) return Fail(e);
  auto c = net::DialTcp(address, Timeout);
  if (!c) return Fail(c.error());
  return net::ConnPtr(*c);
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
  auto c = net::DialTls(address, config.Context, name, Timeout);
  if (!c) return Fail(c.error());
  return net::ConnPtr(*c);
}

}  // namespace qv::conn
