/*
 * Fetches one URL over a connection dialled for that request alone. Dial picks plain TCP or TLS by
 * the scheme; Get then sends the request, checks the status and the declared length, and reads the
 * body into memory. Each failed step returns its error at once, and a scope guard closes the
 * connection on every path after the dial.
 */
#include "common/http/download/download.h"

#include "base/http/client_conn.h"
#include "base/http/transport.h"
#include "base/net/splice.h"
#include "base/net/tcp.h"

namespace qv::download {

namespace {

Result<net::ConnPtr> Dial(const http::Url& url, const Options& o) {
  std::string address = http::CanonicalAddr(url);
  std::string scheme = http::SchemeOf(url);
  if (scheme == "http") {
    auto tcp = net::DialTcp(address, o.ConnectTimeout);
    if (!tcp) return Fail(tcp.error());
    return net::ConnPtr(*tcp);
  }
  if (scheme != "https") return Fail(Error::New("unsupported protocol scheme \"" + scheme + "\""));
  auto ctx = net::TlsContext::NewClient(o.Roots);
  if (!ctx) return Fail(ctx.error());
  auto tls = net::DialTls(address, *ctx, url.host(), o.ConnectTimeout);
  if (!tls) return Fail(tls.error());
  return net::ConnPtr(*tls);
}

}  // namespace

Result<std::string> Get(std::string_view url, const Options& o) {
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(req.error());
  auto conn = Dial(req->url, o);
  if (!conn) return Fail(conn.error());
  http::ClientConn client(std::make_shared<net::IdleConn>(*conn, o.IdleTimeout));
  // Declared before the response, so the response and its body are destroyed before the connection
  // is closed.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};

  if (Error e = client.WriteRequest(*req)) return Fail(e);
  auto resp = client.ReadResponse("GET", false);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error::New("unexpected status " + std::to_string(resp->status)));
  // Refuses early when the server declares too much: with the default cap of 16777216, a length of
  // 16777217 fails before any body is read. The test for > 0 keeps a negative length from becoming
  // huge in the cast; such a body is bounded by the cap given to ReadAll.
  if (resp->content_length > 0 && static_cast<uint64_t>(resp->content_length) > o.MaxSize) {
    return Fail(Error::New("body larger than " + std::to_string(o.MaxSize) + " bytes"));
  }
  return http::ReadAll(*resp->body, o.MaxSize);
}

}  // namespace qv::download
