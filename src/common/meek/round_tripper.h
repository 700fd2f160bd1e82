// HTTP client transports of the domain-fronted paths.
//
// MeekRoundTripper carries control requests by domain fronting: every
// connection is TLS to the front host, verified for that host, while each
// request names the control service in its Host header.
//
// SimpleSingleThreadTransport keeps exactly one connection and sends one
// request at a time, each with its own write and read deadline; the polling
// session runs two of them.
#pragma once

#include <memory>
#include <string>

#include "base/http/client_conn.h"
#include "base/http/message.h"
#include "base/http/transport.h"
#include "base/net/tls.h"

namespace qv::meek {

// A round tripper whose connection can be dropped by its user.
class ClosableRoundTripper : public http::RoundTripper {
 public:
  virtual Error Close() = 0;
};

class MeekRoundTripper : public http::RoundTripper {
 public:
  // Connections go to front's host (port 443 unless the URL writes one) and
  // are verified for that host against roots (the system's when null).
  // Opening one, TCP and TLS handshake together, may take timeout.
  MeekRoundTripper(http::Url front, std::string host, Duration timeout = std::chrono::seconds(30),
                   std::shared_ptr<const net::CertPool> roots = nullptr);

  // Sets req's Host to the service host (the caller's request is changed)
  // and sends it over an idle or new fronted connection; errors pass
  // unchanged and nothing is retried. Safe from any thread.
  Result<http::Response> RoundTrip(http::Request& req) override;

  // The address every connection goes to.
  std::string FrontAddress() const;

 private:
  Result<net::ConnPtr> dialTLS(std::string_view network, std::string_view address);

  http::Url front_;
  std::string host_;
  Duration timeout_;
  std::shared_ptr<const net::CertPool> roots_;
  http::Transport transport_;
};

std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(const http::Url& front, std::string host,
                                                      std::shared_ptr<const net::CertPool> roots = nullptr);

class SimpleSingleThreadTransport : public ClosableRoundTripper {
 public:
  // Used for "http" URLs.
  http::DialFunc Dial;
  // Used for "https" URLs; gives an established TLS connection.
  http::DialFunc DialTLS;
  // Put on the connection before a request is written / its response read.
  Duration WriteTimeout = Duration::zero();
  Duration ReadTimeout = Duration::zero();

  // One exchange on the kept connection (dialled when none is kept). The
  // read deadline stays in force while the caller reads the body; the body
  // must be read to its end or closed (closing reads what is left) before
  // the next request. After a failed write or read no connection is kept.
  // A response asking to close the connection does not close it: the caller
  // decides (Close). req.deadline is not used: the two time-outs rule.
  Result<http::Response> RoundTrip(http::Request& req) override;
  // Drops the kept connection; no error without one.
  Error Close() override;

 private:
  Error getConn(const http::Request& req);
  void Forget();

  net::ConnPtr conn_;
  std::unique_ptr<http::ClientConn> r_;
};

}  // namespace qv::meek
