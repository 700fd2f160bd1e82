/*
 * Provides two HTTP transports that differ in how they get a connection. MeekRoundTripper leaves
 * the exchange to a general transport but supplies its dial function, so connections go to the
 * front whatever address a request names. SimpleSingleThreadTransport manages its single
 * connection itself: conn_ and r_ are set together by getConn and cleared together by Forget and
 * Close, so testing conn_ is enough. It takes no lock, so one task at a time may use it.
 */
#include "common/meek/round_tripper.h"

#include "base/log.h"
#include "base/net/ip.h"

namespace qv::meek {

namespace {

http::TransportOptions FrontedOptions(http::DialFunc dial_tls) {
  http::TransportOptions o;
  o.dial_tls = std::move(dial_tls);
  return o;
}

}  // namespace

// The dial function captures this, so the object must stay at its address. transport_ is the last
// member: it is built after the fields dialTLS reads and destroyed before them.
MeekRoundTripper::MeekRoundTripper(http::Url front, std::string host, Duration timeout,
                                   std::shared_ptr<const net::CertPool> roots)
    : front_(std::move(front)),
      host_(std::move(host)),
      timeout_(timeout),
      roots_(std::move(roots)),
      transport_(FrontedOptions([this](std::string_view n, std::string_view a) { return dialTLS(n, a); })) {}

std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(const http::Url& front, std::string host,
                                                      std::shared_ptr<const net::CertPool> roots) {
  return std::make_shared<MeekRoundTripper>(front, std::move(host), std::chrono::seconds(30), std::move(roots));
}

std::string MeekRoundTripper::FrontAddress() const {
  // The host without brackets, so an IPv6 front joins with the port once.
  std::string host = front_.host_address();
  // A front URL without a port gets 443 whatever its scheme, since the connection is always TLS.
  std::string port = front_.has_port() ? std::string(front_.port()) : "443";
  return net::JoinHostPort(host, port);
}

// Ignores the network and address the transport asks for. The host to verify is split from the
// same string that is dialled, so the two cannot differ.
Result<net::ConnPtr> MeekRoundTripper::dialTLS(std::string_view, std::string_view) {
  std::string address = FrontAddress();
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ctx = net::TlsContext::NewClient(roots_);
  if (!ctx) return Fail(ctx.error());
  auto conn = net::DialTls(address, *ctx, hp->host, timeout_);
  if (!conn) return Fail(conn.error());
  return net::ConnPtr(*conn);
}

Result<http::Response> MeekRoundTripper::RoundTrip(http::Request& req) {
  log::Debug("meek::MeekRoundTripper::RoundTrip");
  // Only the Host header changes; the URL stays as the caller gave it.
  req.host = host_;
  log::Debug("MeekRoundTripper::RoundTrip %s,%s", {{"url", std::string(req.url.buffer())}, {"host", req.host}});
  return transport_.RoundTrip(req);
}

// Drops the close error, because the callers already have the write or read error to report.
void SimpleSingleThreadTransport::Forget() {
  if (conn_) (void)conn_->Close();
  conn_.reset();
  r_.reset();
}

Error SimpleSingleThreadTransport::getConn(const http::Request& req) {
  std::string address = http::CanonicalAddr(req.url);
  std::string scheme = http::SchemeOf(req.url);
  // Any scheme but "https" gets Dial; RoundTrip has by then refused all but "http" and "https".
  const http::DialFunc& dial = scheme == "https" ? DialTLS : Dial;
  if (!dial) return Error::New("no dial function for scheme " + scheme);
  auto conn = dial("tcp", address);
  if (!conn) return conn.error();
  // Assigned only after a successful dial, so a failed one leaves no connection and the next
  // RoundTrip dials again.
  conn_ = *conn;
  r_ = std::make_unique<http::ClientConn>(conn_);
  return {};
}

Result<http::Response> SimpleSingleThreadTransport::RoundTrip(http::Request& req) {
  if (req.url.empty()) return Fail(Error::New("http: nil Request.URL"));
  std::string scheme = http::SchemeOf(req.url);
  if (scheme != "http" && scheme != "https") return Fail(Error::New("unsupported protocol scheme " + scheme));
  if (req.url.encoded_host().empty()) return Fail(Error::New("http: no Host in request URL"));
  // A kept connection is used without comparing its address with req.url, so all requests on one
  // transport must go to the same server.
  if (!conn_) {
    if (auto e = getConn(req)) return Fail(e);
  }
  (void)conn_->SetWriteDeadline(After(WriteTimeout));
  if (auto e = r_->WriteRequest(req)) {
    Forget();
    return Fail(e);
  }
  (void)conn_->SetReadDeadline(After(ReadTimeout));
  auto resp = r_->ReadResponse(req.method, true);
  if (!resp) {
    Forget();
    return Fail(resp.error());
  }
  return resp;
}

Error SimpleSingleThreadTransport::Close() {
  if (!conn_) return {};
  // The error is kept before the reset, as it is the result; afterwards the next RoundTrip dials
  // anew.
  Error e = conn_->Close();
  conn_.reset();
  r_.reset();
  return e;
}

}  // namespace qv::meek
