/*
 * Writes an address as text, bracketing IPv6: ::1 with port 80 becomes "[::1]:80".
 */
#include "base/net/conn.h"

namespace qv::net {

std::string Addr::String() const {
  if (network == "pipe" || network == "unix") return host;
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace qv::net
