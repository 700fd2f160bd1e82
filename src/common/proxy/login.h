// The tunnel login: the first exchange on a fresh, already encrypted
// connection to a proxy server.
//
//   client: 2-byte big-endian length L, then L bytes of the cookie's JSON text
//   server: 2-byte big-endian status, 200 = accepted
//
// No deadline is set here and the connection is neither closed nor wrapped,
// on success or failure: the caller bounds and owns it.
#pragma once

#include "base/error.h"
#include "base/net/conn.h"
#include "common/auth/cookie.h"

namespace qv::proxy {

// The length field's limit: a longer cookie is refused before anything is
// written.
inline constexpr size_t kMaxCookieJson = 65535;

// Logs in with cookie. A read that ends first returns EofError (no status
// byte) or UnexpectedEofError (one byte); a status other than 200 returns
// err::ErrorStatus holding it. Write errors come back unchanged.
Error ClientInitializeData(net::Conn& conn, const auth::Cookie& cookie);

// The sending half: the length in one write, then the JSON text in a second.
Error writeCookie(net::Writer& w, const auth::Cookie& cookie);

}  // namespace qv::proxy
