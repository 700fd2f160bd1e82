/*
 * Sends the cookie behind its length, then waits for the server's two-byte status and turns
 * anything but acceptance into an error.
 */
#include "common/proxy/login.h"

#include <cstdint>

#include "base/fmt.h"
#include "common/err/err.h"

namespace qv::proxy {

namespace {
constexpr uint16_t kStatusAccepted = 200;
}

Error writeCookie(net::Writer& w, const auth::Cookie& cookie) {
  const std::string text = cookie.String();
  if (text.size() > kMaxCookieJson) {
    return Error::New(Sprintf("cookie too long: %d bytes of JSON, at most %d fit", text.size(), kMaxCookieJson));
  }
  // High byte first: 300 bytes of text give 1 and 44. The check above guarantees that the size
  // fits these 16 bits.
  const uint8_t len[2] = {static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  if (auto e = net::WriteAll(w, len)) return e;
  return net::WriteAll(w, net::AsBytes(text));
}

Error ClientInitializeData(net::Conn& conn, const auth::Cookie& cookie) {
  if (auto e = writeCookie(conn, cookie)) return e;
  uint8_t status[2];
  if (auto e = net::ReadFull(conn, status)) return e;
  const uint16_t code = static_cast<uint16_t>(status[0] << 8 | status[1]);
  if (code != kStatusAccepted) return err::ErrorStatus(code);
  return {};
}

}  // namespace qv::proxy
