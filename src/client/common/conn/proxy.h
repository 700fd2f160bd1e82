// The transport stacks to a proxy server and the tunnel login on them.
//
//   "shadowsocks": TCP (keep-alive 30 s, no-delay) -> AEAD stream with the
//                  server's cipher and key -> TLS for the server's name,
//                  trusting the proxy CA alone.
//   "meek":        a polling session over two single-connection HTTP
//                  transports to the server's front (TLS to the front,
//                  trusting the proxy CA alone, for an "https" front), every
//                  request naming the server's address as its Host.
//
// Errors of decoding, dialling, the cipher and TLS come back unchanged. The
// servers' arguments hold their keys: nothing here logs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/common/conn/dialer.h"
#include "common/auth/cookie.h"
#include "common/ctrl/path/proxy.h"
#include "common/meek/duplex.h"

namespace qv::conn {

struct ProxyExtraArg {
  // The proxy CA certificate as a pool, and as PEM bytes.
  std::shared_ptr<const net::CertPool> CaCerts;
  std::string CaCertsBytes;
  // The end of the attempt. The TLS handshake of "shadowsocks" runs under it
  // and the connection keeps it, so that the login which follows is bounded
  // too; the caller clears it once logged in.
  Deadline deadline;
  // The polling session's settings ("meek").
  meek::DuplexOptions meek_options{};
};

// The stack that p.Type names ("shadowsocks" or "meek", exact text); any
// other type fails with "Unsupported proxy type" and dials nothing. A "meek"
// session keeps the dialer for the connections it opens later.
Result<net::ConnPtr> ConnectProxy(std::shared_ptr<Dialer> dialer, const path::ProxyInfo& p,
                                  const ProxyExtraArg& extra);
Result<net::ConnPtr> connectShadowsocks(Dialer& dialer, const path::ProxyInfo& p, const ProxyExtraArg& extra);
Result<net::ConnPtr> connectMeek(std::shared_ptr<Dialer> dialer, const path::ProxyInfo& p,
                                 const ProxyExtraArg& extra);

// A server key: URL-safe base64 with padding. Decoding never fails: it
// stops at the first group of four characters that is not whole and valid,
// and the bytes of the groups before it are the key (possibly none, which
// makes the cipher derive its key from the empty password).
std::vector<uint8_t> decodeKey(std::string_view text);

// Logs conn in with cookie. conn is neither closed nor wrapped here; the
// result is conn itself, or the login's error (err::ErrorStatus when the
// server refused).
Result<net::ConnPtr> CreateDataTunnel(net::ConnPtr conn, const auth::Cookie& cookie);

}  // namespace qv::conn
