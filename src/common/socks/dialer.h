// SocksDialer: opens a TCP connection to a SOCKS5 server and negotiates on
// it. It sends no request; the caller writes one.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "common/socks/auth.h"
#include "common/socks/conn.h"

namespace qv::socks {

struct SocksDialer {
  // The connect time-out and the Timeout of the connections made.
  Duration Timeout{};
  // Run on every new connection.
  std::shared_ptr<ClientAuthenticator> Auth = std::make_shared<AnonymousClientAuthenticator>();

  // A failed connect is returned as it is (a host holding a NUL byte is
  // refused as a failed dial); a failed negotiation closes the connection and
  // returns its error.
  Result<SocksConnPtr> Dial(std::string_view address) const;
};

}  // namespace qv::socks
