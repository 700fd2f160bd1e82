#include "base/net/resolve.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "base/net/ip.h"

namespace qv::net {

Result<Resolved> Resolve(const std::string& host, const std::string& port, bool passive, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (IP::Parse(host)) hints.ai_flags |= AI_NUMERICHOST;
  char* end = nullptr;
  long pn = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || pn < 0 || pn > 65535) return Fail(Error::New("unknown port"));
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
    std::string text = not_found ? "no such host" : gai_strerror(rc);
    return Fail(DnsError(host, text, not_found, false, rc == EAI_AGAIN));
  }
  Resolved r;
  // IPv4 first: the usual loopback fixtures and most servers listen there.
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      r.addrs.push_back(ss);
      r.lens.push_back(ai->ai_addrlen);
    }
  }
  freeaddrinfo(res);
  return r;
}

}  // namespace qv::net
