// A pooled HTTP/1.1 client transport: connections are kept per scheme and
// address after a response body has been read to its end, and reused by
// later requests. Safe for use by many threads at once. It never follows
// redirects and never retries.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/http/message.h"
#include "base/net/tls.h"

namespace qv::http {

struct TransportOptions {
  // Opens connections for "http" URLs; default: TCP.
  DialFunc dial;
  // Opens connections for "https" URLs; default: TCP, then TLS verified
  // against the system's roots for the address's host.
  DialFunc dial_tls;
  // Idle connections kept per address.
  size_t max_idle_per_host = 2;
  // An idle connection older than this is not reused.
  Duration idle_timeout = std::chrono::seconds(90);
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport() override;

  // Sends req on an idle connection to its address, or a new one, and reads
  // the response head. The body streams from the connection: read to its
  // end, it gives the connection back to the pool; closed early, it closes
  // the connection. req.deadline, when set, is put on the connection for
  // the whole exchange.
  Result<Response> RoundTrip(Request& req) override;

  void CloseIdleConnections();

 private:
  struct Idle {
    net::ConnPtr conn;
    TimePoint since;
  };
  struct Pool;
  net::ConnPtr TakeIdle(const std::string& key);
  Result<net::ConnPtr> Dial(std::string_view scheme, const std::string& address);

  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
};

// True when the last ":" of a host text stands after its last "]" (so a
// bracketed IPv6 literal alone names no port).
bool HasPort(std::string_view host);
// The address a URL names: its host and port, with the scheme's port when
// the URL writes none ("http": 80, "https": 443).
std::string CanonicalAddr(const Url& url);

// The default TLS dial: TCP to address, then TLS checked for its host
// against the system's roots.
Result<net::ConnPtr> DialTlsSystem(std::string_view network, std::string_view address);

}  // namespace qv::http
