/*
 * Parses, prints and classifies IP addresses, and splits or joins host and port texts. Both
 * families live in the same 16 bytes, IPv4 behind the mapped prefix ::ffff:0:0/96, so equality is
 * a plain byte comparison. The range tests ask Is4 first and then look either at the last four
 * bytes or at the leading ones.
 */
#include "base/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv::net {

namespace {
constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::memcpy(ip.b_.data(), kV4Prefix, 12);
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

IP IP::FromBytes16(const uint8_t* b16) {
  IP ip;
  std::memcpy(ip.b_.data(), b16, 16);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads a C string and would stop at an embedded NUL, accepting text that only begins
  // with an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    // Strict dotted decimal: four decimal parts of 0..255, no leading zeros.
    int parts = 0;
    uint8_t v4[4];
    size_t i = 0;
    while (parts < 4) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      size_t start = i;
      unsigned v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        // Checked at each digit, so v can't overflow: it is at most 255 * 10 + 9 here. A fourth
        // digit is refused even when the value is small, as in "0001".
        if (v > 255 || i - start >= 3) return std::nullopt;
        ++i;
      }
      // A lone "0" passes; "010" does not, since some parsers read it as octal 8.
      if (i - start > 1 && s[start] == '0') return std::nullopt;
      v4[parts++] = static_cast<uint8_t>(v);
      if (parts < 4) {
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
      }
    }
    if (i != s.size()) return std::nullopt;
    return FromBytes4(v4);
  }
  uint8_t buf[16];
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromBytes16(buf);
}

bool IP::Is4() const { return std::memcmp(b_.data(), kV4Prefix, 12) == 0; }

std::array<uint8_t, 4> IP::To4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

bool IP::IsUnspecified() const {
  if (Is4()) return To4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  for (auto v : b_)
    if (v) return false;
  return true;
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  static const IP kLo = *Parse("::1");
  return *this == kLo;
}

bool IP::IsMulticast() const { return Is4() ? (b_[12] & 0xf0) == 0xe0 : b_[0] == 0xff; }

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The low half of the second byte is the multicast scope; the flag bits above it are ignored, so
  // ff02 and ff12 both match.
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool IP::IsInterfaceLocalMulticast() const { return !Is4() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01; }

bool IP::IsGlobalUnicast() const {
  if (Is4() && To4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool IP::IsPrivate() const {
  if (Is4()) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::InPrefix(const IP& prefix, int bits) const {
  if (Is4() != prefix.Is4()) return false;
  int total = Is4() ? bits + 96 : bits;
  if (total < 0 || total > 128) return false;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - total));
    if ((b_[i] & mask) != (prefix.b_[i] & mask)) return false;
  }
  return true;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return Fail(Error::New("address " + std::string(hp) + ": missing port in address")); };
  auto toomany = [&] { return Fail(Error::New("address " + std::string(hp) + ": too many colons in address")); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(Error::New("address " + std::string(hp) + ": missing ']' in address"));
    if (end + 1 == hp.size()) return missing();
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; "[::1]80" fails because its last colon lies inside the brackets.
    if (end + 1 != colon) return toomany();
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    // An unbracketed "::1:80" is refused, as it can't be told where the address ends and the port
    // begins.
    if (host.find(':') != std::string_view::npos) return toomany();
  }
  std::string_view port = hp.substr(colon + 1);
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace qv::net
