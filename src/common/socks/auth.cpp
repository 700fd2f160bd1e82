/*
 * Carries out the SOCKS5 opening exchange for either end of a connection, with no state kept
 * between calls. The server side reads a two-byte head, then as many method bytes as the head
 * announces, and answers; the client side sends one fixed greeting and checks the two-byte answer.
 * Both return at the first I/O error and leave closing the connection to the caller.
 */
#include "common/socks/auth.h"

#include <algorithm>

#include "base/fmt.h"
#include "common/socks/message.h"

namespace qv::socks {

Error AnonymousServerAuthenticator::ServerAuthenticate(SocksConn& conn) {
  (void)conn.SetReadDeadline(After(conn.Timeout));
  uint8_t head[2];
  if (auto e = net::ReadFull(conn, head)) return e;
  if (head[0] != kSocksVersion) return Error::New(Sprintf("Unsupported version 0x%02x", head[0]));
  // The count is a single byte, so 255 entries hold the longest list.
  uint8_t methods[255];
  std::span<uint8_t> offered(methods, head[1]);
  if (auto e = net::ReadFull(conn, offered)) return IsEof(e) ? UnexpectedEof() : e;

  (void)conn.SetWriteDeadline(After(conn.Timeout));
  const bool anonymous = std::ranges::find(offered, kMethodNoAuth) != offered.end();
  const uint8_t answer[2] = {kSocksVersion, anonymous ? kMethodNoAuth : kMethodNoAcceptable};
  // A refusal is sent too, so the client gets its answer before this call reports the error.
  if (auto e = net::WriteAll(conn, answer)) return e;
  if (anonymous) return {};
  return Error::New(Sprintf("NoAuthentication(0x%02x) not found in claimed methods", kMethodNoAuth));
}

Error AnonymousClientAuthenticator::ClientAuthenticate(SocksConn& conn) {
  (void)conn.SetWriteDeadline(After(conn.Timeout));
  const uint8_t greeting[3] = {kSocksVersion, 1, kMethodNoAuth};
  if (auto e = net::WriteAll(conn, greeting)) return e;
  (void)conn.SetReadDeadline(After(conn.Timeout));
  uint8_t answer[2];
  if (auto e = net::ReadFull(conn, answer)) return e;
  if (answer[0] != kSocksVersion || answer[1] != kMethodNoAuth) {
    return Error::New(Sprintf("Fail to pass anonymous authentication: (0x%02x, 0x%02x)", answer[0], answer[1]));
  }
  return {};
}

}  // namespace qv::socks
