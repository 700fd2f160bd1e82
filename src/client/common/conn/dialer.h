// How the transport stacks open their connections to a proxy server or a
// front.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::conn {

// A TLS client configuration.
struct TlsConfig {
  // The trust roots, already in a client context; required (a dial without
  // one fails rather than trusting the system's roots).
  std::shared_ptr<net::TlsContext> Context;
  // The name the server must prove; empty: the host of the dialled address.
  std::string ServerName;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to address ("host:port") on network ("tcp").
  virtual Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) = 0;
  // A connection to address with the TLS handshake of config done.
  virtual Result<net::ConnPtr> DialTLSWithConfig(std::string_view network, std::string_view address,
                                                 const TlsConfig& config) = 0;
};

// TCP through an Env (Env::Default() when none is given). Timeout (zero:
// none) bounds Dial, and the TCP connection together with the handshake of
// DialTLSWithConfig, so a front that accepts and then stays silent cannot
// hold an attempt for ever.
class StandardDialer : public Dialer {
 public:
  explicit StandardDialer(Duration timeout, std::shared_ptr<qv::Env> env = {})
      : Timeout(timeout), env_(qv::Env::Or(std::move(env))) {}

  Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) override;
  Result<net::ConnPtr> DialTLSWithConfig(std::string_view network, std::string_view address,
                                         const TlsConfig& config) override;

  Duration Timeout;

 private:
  std::shared_ptr<qv::Env> env_;
};

}  // namespace qv::conn
