/*
 * Forwards plain HTTP requests and CONNECT tunnels through a SOCKS server. Both start in dial,
 * which derives host and port from the request, connects, and asks the SOCKS server to connect to
 * that target. A plain request is then written to the connection, and the response body takes the
 * connection over; for a tunnel, HTTPSConnect hands the open connection back and HTTPS later
 * relays between it and the client. ProxyHookSocksChain turns these outcomes into the replies and
 * actions of the proxy.
 */
#include "common/chain/chain.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <memory>
#include <optional>

#include "base/fmt.h"
#include "base/http/client_conn.h"
#include "base/net/ip.h"
#include "base/net/tcp.h"
#include "base/net/splice.h"
#include "common/socks/copy.h"
#include "common/socks/message.h"

namespace qv::chain {

namespace {

constexpr std::string_view kForwardFailed = "Failed to forward to SOCKS proxy";

// A timeout of zero or less gives the default Deadline; passing it to After would give a deadline
// that is already due.
Deadline IdleDeadline(Duration t) { return t > Duration::zero() ? After(t) : Deadline(); }

// A response body that owns its connection.
class ConnBody : public http::Body, public io::WriterTo {
 public:
  ConnBody(http::BodyPtr body, net::ConnPtr conn) : body_(std::move(body)), conn_(std::move(conn)) {}
  // A response dropped without Close, or before its body was read to the end, still releases its
  // connection here.
  ~ConnBody() override { (void)conn_->Close(); }

  net::IoResult Read(std::span<uint8_t> buf) override { return body_->Read(buf); }
  net::IoResult WriteTo(io::Writer& dst) override { return io::Copy(dst, *body_); }
  Error Close() override {
    (void)body_->Close();
    // The caller gets the connection's result; that of the body is discarded.
    return conn_->Close();
  }

 private:
  http::BodyPtr body_;
  net::ConnPtr conn_;
};

// The host text of a request as the proxy sees it: the CONNECT target, the
// authority of an absolute URL, else the Host header.
std::string RequestHost(const http::ServerRequest& req) {
  if (req.method == "CONNECT") return req.target;
  std::string host(req.url.encoded_host_and_port());
  return host.empty() ? req.host : host;
}

struct HostPort {
  std::string host;
  std::string port;
};

// The port of a URL scheme as the system's service table gives it: the
// well-known ones built in (as on every system), others from the services
// database; "0" when there is none.
std::string DefaultPort(const http::Url& url) {
  static constexpr std::pair<std::string_view, std::string_view> kWellKnown[] = {
      {"ftp", "21"},     {"ftps", "990"},  {"gopher", "70"}, {"http", "80"},  {"https", "443"},
      {"imap2", "143"},  {"imap3", "220"}, {"imaps", "993"}, {"pop3", "110"}, {"pop3s", "995"},
      {"smtp", "25"},    {"submissions", "465"},             {"ssh", "22"},   {"telnet", "23"},
  };
  // "0" is a marker, not a usable port: ParsePort refuses it, so a CONNECT target with neither
  // port nor scheme fails in dial before anything is connected.
  if (!url.has_scheme()) return "0";
  std::string scheme = http::SchemeOf(url);
  for (const auto& [name, port] : kWellKnown) {
    if (name == scheme) return std::string(port);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(scheme.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    // The services entry holds the port in network byte order.
    return std::to_string(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return "0";
}

// A port in the host text wins over the scheme's: "example.com:8080" gives 8080, while
// "example.com" in an http URL gives 80.
HostPort hostPort(const http::ServerRequest& req) {
  std::string host = RequestHost(req);
  if (auto hp = net::SplitHostPort(host)) return {hp->host, hp->port};
  // A bracketed IPv6 literal alone names an address, not a name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, DefaultPort(req.url)};
}

// The port as a number from 1 to 65535, else none.
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x" stops early and an empty text fails to parse. "70000"
  // parses but is out of range, and 0 is refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

http::Response StatusResponse(int status) {
  http::Response resp;
  resp.status = status;
  resp.reason = std::string(http::StatusText(status));
  resp.body = http::StringBody("");
  return resp;
}

}  // namespace

Result<socks::SocksConnPtr> HTTPSocksChain::dial(const http::ServerRequest& req) const {
  HostPort hp = hostPort(req);
  // Parsed before dialing, so a bad port costs no connection. From the dial on, each failure path
  // has to close the connection before it returns.
  auto port = ParsePort(hp.port);
  if (!port) return Fail(Error::New(Sprintf("invalid port \"%s\"", hp.port)));
  auto conn = SocksDialer.Dial(SocksAddr);
  if (!conn) return Fail(Wrap("fail to connect socks server", conn.error()));
  socks::SocksConnPtr c = *conn;
  socks::SocksHost target = socks::ParseHost(hp.host);
  (void)c->SetWriteDeadline(IdleDeadline(c->Timeout));
  if (auto w = socks::WriteSocksRequest(*c, {socks::kCmdConnect, target.type, target.host, *port}); w.err) {
    (void)c->Close();
    return Fail(w.err);
  }
  (void)c->SetReadDeadline(IdleDeadline(c->Timeout));
  auto reply = socks::ReadSocksReply(*c);
  if (!reply) {
    (void)c->Close();
    return Fail(reply.error());
  }
  // A reply that was read in full can still be a refusal; the connection is usable for the target
  // only after the success code.
  if (reply->Rep != socks::kRepSuccess) {
    (void)c->Close();
    return Fail(Error::New(Sprintf("Socks request failed: %X", static_cast<unsigned>(reply->Rep))));
  }
  return c;
}

Result<http::Response> HTTPSocksChain::HTTP(http::ServerRequest& req) const {
  auto dialed = dial(req);
  if (!dialed) return Fail(Wrap("fail to connect socks server", dialed.error()));
  auto conn = std::make_shared<net::IdleConn>(*dialed, SocksDialer.Timeout);
  http::ClientConn cc(conn);
  http::Request out;
  out.method = req.method;
  out.url = req.url;
  out.host = RequestHost(req);
  out.header = req.header;
  // The host travels in out.host, which RequestHost may have taken from the URL; the client's own
  // header must not compete with it.
  out.header.erase("Host");
  out.body_reader = req.body;
  out.body_length = req.content_length;
  if (auto e = cc.WriteRequest(out)) {
    (void)conn->Close();
    return Fail(Wrap("fail to send request to socks server", e));
  }
  // The method is needed to read the response rightly: a reply to HEAD has no body even when its
  // headers give a length.
  auto resp = cc.ReadResponse(req.method, false);
  if (!resp) {
    (void)conn->Close();
    return Fail(Wrap("fail to read response from socks server", resp.error()));
  }
  // The body is still to be read from the connection after this call returns, so the two are tied
  // together and the connection closes with the body.
  resp->body = std::make_shared<ConnBody>(resp->body, conn);
  return resp;
}

// Status 200 comes with an open connection and 502 with a null one, so callers must check the
// status before using Conn. The reason for a failed dial is not passed on.
HTTPSocksChain::ConnectResult HTTPSocksChain::HTTPSConnect(http::ServerRequest& req) const {
  auto conn = dial(req);
  if (!conn) return {StatusResponse(502), nullptr};
  return {StatusResponse(200), *conn};
}

void HTTPSocksChain::HTTPS(net::ConnPtr client, socks::SocksConnPtr remote) const {
  // The task holds both connections and a copy of the timeout, so it does not depend on this
  // object still existing while the relay runs.
  Spawn("chain-relay", [client = std::move(client), remote = std::move(remote), t = SocksDialer.Timeout] {
    socks::CopyLoopTimeout(client, remote, t);
  });
}

http::Response ProxyHookSocksChain::HTTP(http::ServerRequest& req) const {
  auto resp = Chain.HTTP(req);
  if (!resp) return http::NewResponse(502, "text/plain", std::string(kForwardFailed));
  return std::move(*resp);
}

http::ConnectAction ProxyHookSocksChain::HTTPS(std::string_view host, http::ServerRequest& req) const {
  auto connected = Chain.HTTPSConnect(req);
  if (connected.Resp.status != 200) return http::ConnectAction::Reject();
  // The tunnel to the target is already open when the proxy accepts the CONNECT. The action keeps
  // that connection and its own copy of Chain, because it runs later, when the client's connection
  // is handed over.
  return {[chain = Chain, remote = connected.Conn](http::ServerRequest&, net::ConnPtr client) {
    chain.HTTPS(std::move(client), remote);
  }};
}

}  // namespace qv::chain
