/*
 * Builds the transport to a proxy server out of layers and runs the tunnel login on the result.
 * ConnectProxy picks one of two stacks by the server's type, and each stack first decodes its own
 * arguments from the server's JSON. The shadowsocks stack dials and completes its handshake before
 * it returns, closing the connection on a later failure. The meek stack hands callbacks to a
 * polling session, which dials through them. Both leave the attempt's deadline set on the
 * connection they return, so the caller has to lift it after CreateDataTunnel.
 */
#include "client/common/conn/proxy.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "base/json/codec.h"
#include "base/http/message.h"
#include "base/net/tcp.h"
#include "common/meek/round_tripper.h"
#include "common/proxy/login.h"
#include "common/shadow/shadow.h"

namespace qv::conn {

namespace {

constexpr Duration kKeepAlivePeriod = std::chrono::seconds(30);
constexpr Duration kMeekIoTimeout = std::chrono::seconds(60);

// The value of a character of the URL-safe alphabet, or -1.
int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Result<std::shared_ptr<net::TlsContext>> ProxyCaContext(const ProxyExtraArg& extra) {
  // Without the proxy CA the system's roots would be trusted instead.
  if (!extra.CaCerts) return Fail(Error::New("proxy CA certificate missing"));
  return net::TlsContext::NewClient(extra.CaCerts);
}

}  // namespace

// Each pass of the outer loop turns four characters of 6 bits into three bytes, and padding
// shortens the last group. For "QUI=" the values are 16, 20 and 8, the padding sets len to 3, the
// packed word is 0x414200, and the first two bytes, 0x41 and 0x42, are kept.
std::vector<uint8_t> decodeKey(std::string_view s) {
  std::vector<uint8_t> out;
  size_t si = 0;
  const size_t n = s.size();
  auto skip_breaks = [&] {
    while (si < n && IsLineBreak(s[si])) ++si;
  };
  while (si < n) {
    uint8_t group[4] = {0, 0, 0, 0};
    int len = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) return out;  // a group cut short: padding is required
      char c = s[si++];
      if (int v = UrlValue(c); v >= 0) {
        group[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (IsLineBreak(c)) {
        // Cancels the loop's ++j, so the next character fills the same slot. j is signed because
        // it drops to -1 when the break comes at slot 0.
        --j;
        continue;
      }
      // Two characters are the least that make up one byte, so padding in slot 0 or 1 is as
      // invalid as a foreign character; the group is dropped.
      if (c != '=' || j < 2) return out;
      // Padding in slot 2 must be a pair, with line breaks allowed between the two signs. A lone
      // one drops the whole group.
      if (j == 2) {
        skip_breaks();
        if (si == n || s[si] != '=') return out;
        ++si;
      }
      skip_breaks();
      // Padding ends the text; anything after it is a fault, but this
      // group's bytes still count.
      last = true;
      // j counts the characters before the padding: 2 yield one byte, 3 yield two.
      len = j;
      break;
    }
    uint32_t v = uint32_t(group[0]) << 18 | uint32_t(group[1]) << 12 | uint32_t(group[2]) << 6 | group[3];
    const uint8_t bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), bytes, bytes + (len - 1));
    if (last) return out;
  }
  return out;
}

Result<net::ConnPtr> ConnectProxy(std::shared_ptr<Dialer> dialer, const path::ProxyInfo& p,
                                  const ProxyExtraArg& extra) {
  // The session's callbacks share ownership of the dialer, so it is moved in here; the other stack
  // uses it only during the call and takes a reference.
  if (p.Type == "meek") return connectMeek(std::move(dialer), p, extra);
  if (p.Type == "shadowsocks") return connectShadowsocks(*dialer, p, extra);
  return Fail(Error::New("Unsupported proxy type"));
}

Result<net::ConnPtr> connectShadowsocks(Dialer& dialer, const path::ProxyInfo& p, const ProxyExtraArg& extra) {
  path::ProxyShadowsocksArg arg;
  if (auto e = json::Decode(p.Args, arg)) return Fail(e);
  auto tcp = dialer.Dial("tcp", p.Addr);
  if (!tcp) return Fail(tcp.error());
  net::ConnPtr c = *tcp;
  // A connection of another kind, as another Dialer may return, passes on without keep-alive.
  if (auto* t = dynamic_cast<net::TcpConn*>(c.get())) {
    Error e = t->SetKeepAlive(true);
    if (!e) e = t->SetKeepAlivePeriod(kKeepAlivePeriod);
    if (e) {
      (void)c->Close();
      return Fail(Wrap("set keep-alive", e));
    }
  }
  auto cipher = shadow::PickCipher(arg.Cipher, decodeKey(arg.Key), "");
  if (!cipher) {
    (void)c->Close();
    return Fail(cipher.error());
  }
  auto ctx = ProxyCaContext(extra);
  if (!ctx) {
    (void)c->Close();
    return Fail(ctx.error());
  }
  // TLS runs inside the cipher's stream, so the handshake itself travels encrypted. The
  // certificate is checked against p.Name, not against the dialled address.
  auto tls = net::TlsConn::Client((*cipher)->StreamConn(c), *ctx, p.Name);
  if (!tls) {
    (void)c->Close();
    return Fail(tls.error());
  }
  (void)(*tls)->SetDeadline(extra.deadline);
  if (auto e = (*tls)->Handshake()) {
    (void)(*tls)->Close();
    return Fail(e);
  }
  return net::ConnPtr(*tls);
}

Result<net::ConnPtr> connectMeek(std::shared_ptr<Dialer> dialer, const path::ProxyInfo& p,
                                 const ProxyExtraArg& extra) {
  path::ProxyMeekArg arg;
  if (auto e = json::Decode(p.Args, arg)) return Fail(e);
  auto front = boost::urls::parse_uri_reference(arg.Front);
  if (!front) return Fail(Error::New("parse \"" + arg.Front + "\": " + front.error().message()));
  // A pool of its own from the PEM bytes; the server name stays empty, so
  // each dial checks the host it dials (the front's).
  auto pool = net::CertPool::FromPem(extra.CaCertsBytes);
  if (!pool) return Fail(pool.error());
  auto ctx = net::TlsContext::NewClient(*pool);
  if (!ctx) return Fail(ctx.error());
  const TlsConfig config{*ctx, ""};
  // Called twice below, since the session needs two separate transports. The callbacks capture
  // dialer and config by value because they run after this function has returned.
  auto transport = [&] {
    auto t = std::make_shared<meek::SimpleSingleThreadTransport>();
    t->Dial = [dialer](std::string_view network, std::string_view address) {
      return dialer->Dial(network, address);
    };
    t->DialTLS = [dialer, config](std::string_view network, std::string_view address) {
      return dialer->DialTLSWithConfig(network, address, config);
    };
    t->WriteTimeout = kMeekIoTimeout;
    t->ReadTimeout = kMeekIoTimeout;
    return t;
  };
  auto gen = std::make_shared<meek::DomainFrontingPollRequestGenerator>(http::Url(*front), p.Addr);
  auto session = meek::NewDuplexClientSession(transport(), transport(), gen, extra.meek_options);
  if (!session) return Fail(session.error());
  (void)(*session)->SetDeadline(extra.deadline);
  return *session;
}

Result<net::ConnPtr> CreateDataTunnel(net::ConnPtr conn, const auth::Cookie& cookie) {
  if (auto e = proxy::ClientInitializeData(*conn, cookie)) return Fail(e);
  return conn;
}

}  // namespace qv::conn
