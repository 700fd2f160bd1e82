// IP addresses and host:port texts, with the usual network conventions:
// an IPv4 address is also an IPv4-mapped IPv6 address, "host:port" puts an
// IPv6 literal in brackets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::net {

class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes16(const uint8_t* b16);
  static IP FromBytes4(const uint8_t* b4) { return V4(b4[0], b4[1], b4[2], b4[3]); }

  // IPv4 dotted-decimal or IPv6 text; a zone ("%eth0") is not accepted here.
  static std::optional<IP> Parse(std::string_view text);

  // True for an IPv4 address or an IPv4-mapped IPv6 address.
  bool Is4() const;
  // The four IPv4 bytes (valid when Is4()).
  std::array<uint8_t, 4> To4() const;
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }

  // Dotted decimal for IPv4 (and mapped) addresses, RFC 5952 text otherwise.
  std::string String() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  // Not unspecified, loopback, link-local or multicast, and not the IPv4
  // broadcast address.
  bool IsGlobalUnicast() const;
  bool IsPrivate() const;
  // Within prefix/bits (both of the same family).
  bool InPrefix(const IP& prefix, int bits) const;

  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port"; the port may be empty text but must be present.
Result<HostPort> SplitHostPort(std::string_view hostport);
// host:port with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::net
