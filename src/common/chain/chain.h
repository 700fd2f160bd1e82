// Carrying the local HTTP proxy's requests through the local SOCKS5 server,
// where routing happens.
//
// HTTPSocksChain opens one SOCKS5 CONNECT per request (nothing is reused)
// and either sends a plain request over it and gives back the response, or,
// for CONNECT, gives back the open connection and relays the client's raw
// bytes over it. ProxyHookSocksChain adapts it to the two hooks of
// http::ProxyServer:
//
//   chain::ProxyHookSocksChain hook{{socks::SocksDialer{300s, auth}, socks_addr}};
//   http::ProxyServer proxy(
//       [hook](http::ServerRequest& r) { return hook.HTTP(r); },
//       [hook](std::string_view host, http::ServerRequest& r) { return hook.HTTPS(host, r); });
//   proxy.Serve(listener);
//
// The dialer's Timeout bounds every single read and write of a forwarded
// exchange (so a long download lives as long as bytes flow) and is the idle
// time-out of CONNECT relays. Both types hold fixed configuration only and
// are shared by all requests without locking.
#pragma once

#include <string>
#include <string_view>

#include "base/http/proxy.h"
#include "base/result.h"
#include "common/socks/conn.h"
#include "common/socks/dialer.h"

namespace qv::chain {

struct HTTPSocksChain {
  socks::SocksDialer SocksDialer;
  // The local SOCKS5 server, "host:port".
  std::string SocksAddr;

  // Forwards a plain proxied request (hop-by-hop headers already removed):
  // the request line with path and query, Host, the client's headers and the
  // body streamed. The response's body reads from the SOCKS connection and
  // closing it closes that connection. Errors: "fail to connect socks
  // server: %s", "fail to send request to socks server: %s", "fail to read
  // response from socks server: %s"; each failure closes what it opened.
  Result<http::Response> HTTP(http::ServerRequest& req) const;

  struct ConnectResult {
    // 200 "OK", or 502 "Bad Gateway" when the SOCKS5 CONNECT failed.
    http::Response Resp;
    // The open connection on success, else null.
    socks::SocksConnPtr Conn;
  };
  // Opens the SOCKS5 CONNECT for a CONNECT request.
  ConnectResult HTTPSConnect(http::ServerRequest& req) const;

  // Starts the relay between the client and the SOCKS connection in a task
  // of its own (CopyLoopTimeout with Timeout) and returns at once.
  void HTTPS(net::ConnPtr client, socks::SocksConnPtr remote) const;

 private:
  // A SOCKS5 CONNECT to the request's host and port: "fail to connect socks
  // server: %s" when the SOCKS5 server cannot be reached, "Socks request
  // failed: %X" for a reply code other than 0, or the failure of writing the
  // request or reading the reply; a port that is not 1 to 65535 fails before
  // anything is dialled.
  Result<socks::SocksConnPtr> dial(const http::ServerRequest& req) const;
};

struct ProxyHookSocksChain {
  HTTPSocksChain Chain;

  // The request hook: the chain's response, or on any failure 502 with
  // "Content-Type: text/plain" and the body "Failed to forward to SOCKS
  // proxy".
  http::Response HTTP(http::ServerRequest& req) const;
  // The CONNECT hook: refuses when the SOCKS5 CONNECT failed, else takes the
  // client's connection over and relays it.
  http::ConnectAction HTTPS(std::string_view host, http::ServerRequest& req) const;
};

}  // namespace qv::chain
