// Method negotiation (RFC 1928), both sides, for method 0 (no
// authentication). Deadlines of now plus the connection's Timeout bound each
// read and write; they stay in place when the call returns. Exactly the
// negotiation's bytes are read, so a request sent in the same segment as the
// greeting stays for the next read.
#pragma once

#include "base/error.h"
#include "common/socks/conn.h"

namespace qv::socks {

inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;

class ServerAuthenticator {
 public:
  virtual ~ServerAuthenticator() = default;
  virtual Error ServerAuthenticate(SocksConn& conn) = 0;
};

class ClientAuthenticator {
 public:
  virtual ~ClientAuthenticator() = default;
  virtual Error ClientAuthenticate(SocksConn& conn) = 0;
};

// Reads the greeting; answers 05 00 when method 0 is offered, else 05 FF and
// fails with "NoAuthentication(0x00) not found in claimed methods". A version
// other than 5 fails with "Unsupported version 0x%02x" and is not answered.
class AnonymousServerAuthenticator : public ServerAuthenticator {
 public:
  Error ServerAuthenticate(SocksConn& conn) override;
};

// Sends 05 01 00; an answer other than 05 00 fails with
// "Fail to pass anonymous authentication: (0x%02x, 0x%02x)".
class AnonymousClientAuthenticator : public ClientAuthenticator {
 public:
  Error ClientAuthenticate(SocksConn& conn) override;
};

}  // namespace qv::socks
