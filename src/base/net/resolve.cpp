/*
 * Turns host names into addresses through getaddrinfo, which blocks and takes no deadline. Resolve
 * makes the call and copies the result into socket addresses, and LookupIP reduces those to IPs. A
 * caller with a deadline or a stop token waits on a separate task, while one with neither makes
 * the call in its own thread.
 */
#include "base/net/resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/net/ip.h"

namespace qv::net {

Result<Resolved> Resolve(const std::string& host, const std::string& port, bool passive, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // A literal is marked numeric so that it never leads to a name query.
  if (IP::Parse(host)) hints.ai_flags |= AI_NUMERICHOST;
  char* end = nullptr;
  long pn = std::strtol(port.c_str(), &end, 10);
  // The port is checked before the look-up, so "http" or "70000" fails without any query.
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
      // The first pass takes only IPv4 and the second the rest, each keeping getaddrinfo's order.
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      sockaddr_storage ss{};
      // Copied out because freeaddrinfo releases the list below; addrs and lens stay parallel, one
      // length for each address.
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      r.addrs.push_back(ss);
      r.lens.push_back(ai->ai_addrlen);
    }
  }
  freeaddrinfo(res);
  return r;
}

namespace {

std::vector<IP> IPsOf(const Resolved& r) {
  std::vector<IP> ips;
  for (const auto& ss : r.addrs) {
    if (ss.ss_family == AF_INET) {
      ips.push_back(IP::FromBytes4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(ss).sin_addr)));
    } else if (ss.ss_family == AF_INET6) {
      ips.push_back(
          IP::FromBytes16(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr)));
    }
  }
  return ips;
}

Result<std::vector<IP>> LookupNow(const std::string& host) {
  // The port is a placeholder that IPsOf drops. Naming one socket type keeps getaddrinfo from
  // repeating an address for each type.
  auto r = Resolve(host, "0", false, SOCK_STREAM);
  if (!r) return Fail(r.error());
  return IPsOf(*r);
}

class System : public Resolver {
 public:
  Result<std::vector<IP>> LookupIP(std::string_view host, Deadline deadline, std::stop_token stop) override {
    if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
    std::string name(host);
    if (!deadline && !stop.stop_possible()) return LookupNow(name);
    // The look-up runs in a task of its own so that the wait can end first.
    struct Pending {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<Result<std::vector<IP>>> out;
    };
    // Owned by both the waiter and the task, so a look-up that ends after the caller has left
    // still has a live place to store its result. For the same reason the task holds its own copy
    // of the name.
    auto p = std::make_shared<Pending>();
    Spawn("resolve", [p, name] {
      auto r = LookupNow(name);
      std::lock_guard lk(p->mu);
      p->out = std::move(r);
      p->cv.notify_all();
    });
    std::unique_lock lk(p->mu);
    auto done = [&] { return p->out.has_value(); };
    if (deadline) {
      p->cv.wait_until(lk, stop, *deadline, done);
    } else {
      p->cv.wait(lk, stop, done);
    }
    // The result is looked at first, so an answer that is already there wins over a stop or a
    // passed deadline.
    if (p->out) return std::move(*p->out);
    if (stop.stop_requested()) return Fail(Wrap("lookup " + name, ErrCanceled()));
    return Fail(DnsError(name, "i/o timeout", false, true, false));
  }
};

}  // namespace

Resolver& SystemResolver() {
  static System* r = new System;  // used by tasks that may outlive main
  return *r;
}

}  // namespace qv::net
