// Host-name resolution for the socket types of this folder.
#pragma once

#include <sys/socket.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::net {

struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// The addresses of host and a numeric port for a socket type (SOCK_STREAM,
// SOCK_DGRAM), IPv4 first; passive for binding (an empty host is any
// address). A failed look-up is a DnsError; a bad port the text "unknown
// port".
Result<Resolved> Resolve(const std::string& host, const std::string& port, bool passive, int socktype);

// Where dials learn the addresses of a name: the one place a test puts a
// fake, so no test sends a query to a name server.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host (an IP literal gives itself), IPv4 first, within
  // deadline (none: as long as the look-up takes) and until stop is
  // requested. Failures are DnsErrors ("lookup HOST: ..."), a passed
  // deadline one with Timeout(), a stop CanceledError.
  virtual Result<std::vector<IP>> LookupIP(std::string_view host, Deadline deadline, std::stop_token stop) = 0;
};

// The system's resolver. A look-up the caller stops waiting for finishes on
// its own in the background (the system call has no deadline).
Resolver& SystemResolver();

}  // namespace qv::net
