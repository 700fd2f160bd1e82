// Host-name resolution for the socket types of this folder.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/result.h"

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

}  // namespace qv::net
