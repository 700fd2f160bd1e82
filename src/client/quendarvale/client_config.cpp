#include "client/quendarvale/client_config.h"

#include "client/quendarvale/resources.h"

namespace qv::quendarvale {

clientConfig ProductionConfig() {
  clientConfig c;
  // The file is packed at build time, so it is always there; should a build
  // ever lack it, an empty pool makes every proxy TLS handshake fail.
  c.ProxyCaCert = GetRes("certs/root.crt").value_or("");
  return c;
}

}  // namespace qv::quendarvale
