// SOCKS5 requests and replies (RFC 1928) and the conversions between host
// texts and wire addresses.
//
// Requests and replies share one layout:
//   VER(5) CMD|REP RSV(0) ATYP ADDR PORT(big-endian)
// with ADDR 4 bytes (type 1), a length byte and that many name bytes (type
// 3), or 16 bytes (type 4). Reading takes exactly the bytes of one message
// from the reader, so whatever the peer sent behind it stays for the next
// read. Writing puts a whole message into one Write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/result.h"

namespace qv::socks {

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kRepSuccess = 0;
inline constexpr uint8_t kHostIPv4 = 1;
inline constexpr uint8_t kHostDomain = 3;
inline constexpr uint8_t kHostIPv6 = 4;
inline constexpr size_t kMaxDomainLength = 255;

struct SocksRequest {
  uint8_t Cmd = 0;
  uint8_t HostType = 0;
  std::string DstHost;
  uint16_t DstPort = 0;
  bool operator==(const SocksRequest&) const = default;
};

struct SocksReply {
  uint8_t Rep = 0;
  uint8_t HostType = 0;
  std::string BndHost;
  uint16_t BndPort = 0;
  bool operator==(const SocksReply&) const = default;
};

// Reads one message. Type 1 gives dotted decimal; type 4 gives the IPv6
// text, or the dotted decimal of an IPv4-mapped address (the type stays 4);
// type 3 gives the name bytes as they are (0 to 255 of them). Fails with
// "Unsupported version 0x%02x", "Unknown address type 0x%02x", or the
// reader's error (UnexpectedEofError when the stream ends inside the
// message, EofError when it ends before it).
Result<SocksRequest> ReadSocksRequest(net::Reader& r);
Result<SocksReply> ReadSocksReply(net::Reader& r);

// Writes one message in one Write. Nothing is written when the host does not
// fit its type: "Invalid host %s", "Domain name too long: %d bytes" or
// "Unknown address type 0x%02x".
net::IoResult WriteSocksRequest(net::Writer& w, const SocksRequest& req);
net::IoResult WriteSocksReply(net::Writer& w, const SocksReply& rep);

struct SocksHost {
  uint8_t type = 0;
  std::string host;
};

// The address of a CONNECT for a host taken from an HTTP request: a zone
// ("%eth0", after the first byte) is dropped; an IP literal, IPv4 included,
// gets type 4 (sent IPv4-mapped); anything else type 3.
SocksHost ParseHost(std::string_view host);

struct SocksAddr {
  uint8_t type = 0;
  std::string host;
  uint16_t port = 0;
};

// A TCP or UDP address as BND fields: type 1 for an IPv4 address, type 4 for
// an IPv6 one (an IPv4-mapped text included, given as dotted decimal). Any
// other address gives type 1, port 0 and a host that is no IP, so a reply
// written with it fails.
SocksAddr NetAddrToSocksAddr(const net::Addr& addr);

// "host:port", with an IPv6 literal in brackets.
std::string SockAddrString(std::string_view host, uint16_t port);

// The ADDR bytes of a host for its type.
Result<std::string> packSocksHost(uint8_t type, std::string_view host);

}  // namespace qv::socks
