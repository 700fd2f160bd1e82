/*
 * Converts requests and replies to and from one shared form, socksCommon, so a single reader and a
 * single writer serve the four public calls. Reading takes a fixed four-byte head, then lets the
 * address type decide how much follows; writing packs the address first and builds the message
 * round it. ParseHost and NetAddrToSocksAddr choose the type a host is sent with, and
 * packSocksHost turns that pair into bytes.
 */
#include "common/socks/message.h"

#include "base/fmt.h"
#include "base/net/ip.h"

namespace qv::socks {

namespace {

// The layout shared by a request and a reply.
struct socksCommon {
  // The second byte of the message: the command in a request, the result code in a reply.
  uint8_t Flag = 0;
  uint8_t HostType = 0;
  std::string Host;
  uint16_t Port = 0;
};

// Reads a part of a message that has begun: its end is unexpected.
Error ReadRest(net::Reader& r, std::span<uint8_t> buf) {
  Error e = net::ReadFull(r, buf);
  return IsEof(e) ? UnexpectedEof() : e;
}

// Big-endian: bytes 01 BB give 443.
uint16_t readSocksPort(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Reads the address and the port behind the header.
Result<socksCommon> readSocksHost(net::Reader& r, socksCommon m) {
  // Sized for the longest case, a 255-byte name and its port. The length byte needs no room of its
  // own, as the name overwrites it.
  uint8_t buf[kMaxDomainLength + 2];
  size_t addr_len = 0;
  switch (m.HostType) {
    case kHostIPv4:
      addr_len = 4;
      break;
    case kHostIPv6:
      addr_len = 16;
      break;
    case kHostDomain: {
      if (auto e = ReadRest(r, std::span(buf, 1))) return Fail(e);
      addr_len = buf[0];
      break;
    }
    default:
      return Fail(Error::New(Sprintf("Unknown address type 0x%02x", m.HostType)));
  }
  // Address and port come in one read: a 3-byte name takes 5 bytes, with the port at buf[3] and
  // buf[4]. An empty name leaves just the port, at buf[0].
  if (auto e = ReadRest(r, std::span(buf, addr_len + 2))) return Fail(e);
  if (m.HostType == kHostIPv4) {
    m.Host = net::IP::FromBytes4(buf).String();
  } else if (m.HostType == kHostIPv6) {
    m.Host = net::IP::FromBytes16(buf).String();
  } else {
    m.Host.assign(reinterpret_cast<const char*>(buf), addr_len);
  }
  m.Port = readSocksPort(buf + addr_len);
  return m;
}

Result<socksCommon> readSocksComm(net::Reader& r) {
  uint8_t head[4];
  // ReadFull is used directly here, not ReadRest, so a stream that ends before the first byte
  // still reports a plain end, which callers can tell from a message cut short.
  if (auto e = net::ReadFull(r, head)) return Fail(e);
  if (head[0] != kSocksVersion) return Fail(Error::New(Sprintf("Unsupported version 0x%02x", head[0])));
  // The reserved byte, head[2], is accepted whatever its value.
  socksCommon m;
  m.Flag = head[1];
  m.HostType = head[3];
  return readSocksHost(r, std::move(m));
}

net::IoResult writeSocksComm(net::Writer& w, const socksCommon& m) {
  // Packing comes first, so a host that does not fit its type returns before any byte reaches the
  // writer.
  auto addr = packSocksHost(m.HostType, m.Host);
  if (!addr) return {0, addr.error()};
  std::string msg;
  msg.reserve(4 + addr->size() + 2);
  msg += static_cast<char>(kSocksVersion);
  msg += static_cast<char>(m.Flag);
  msg += '\0';
  msg += static_cast<char>(m.HostType);
  msg += *addr;
  msg += static_cast<char>(m.Port >> 8);
  msg += static_cast<char>(m.Port & 0xff);
  return w.Write(net::AsBytes(msg));
}

Error InvalidHost(std::string_view host) { return Error::New(Sprintf("Invalid host %s", std::string(host))); }

}  // namespace

Result<std::string> packSocksHost(uint8_t type, std::string_view host) {
  switch (type) {
    case kHostIPv4: {
      auto ip = net::IP::Parse(host);
      if (!ip || !ip->Is4()) return Fail(InvalidHost(host));
      auto b = ip->To4();
      return std::string(b.begin(), b.end());
    }
    case kHostDomain:
      // The limit keeps the size within the one length byte: "example.com" is packed as 0B and its
      // 11 characters.
      if (host.size() > kMaxDomainLength) {
        return Fail(Error::New(Sprintf("Domain name too long: %d bytes", host.size())));
      }
      return static_cast<char>(host.size()) + std::string(host);
    case kHostIPv6: {
      auto ip = net::IP::Parse(host);
      // Unlike type 1, there is no check of the address family: ParseHost gives IPv4 literals type
      // 4 and relies on their 16-byte form here.
      if (!ip) return Fail(InvalidHost(host));
      const auto& b = ip->Bytes16();
      return std::string(b.begin(), b.end());
    }
    default:
      return Fail(Error::New(Sprintf("Unknown address type 0x%02x", type)));
  }
}

Result<SocksRequest> ReadSocksRequest(net::Reader& r) {
  auto m = readSocksComm(r);
  if (!m) return Fail(m.error());
  return SocksRequest{m->Flag, m->HostType, std::move(m->Host), m->Port};
}

Result<SocksReply> ReadSocksReply(net::Reader& r) {
  auto m = readSocksComm(r);
  if (!m) return Fail(m.error());
  return SocksReply{m->Flag, m->HostType, std::move(m->Host), m->Port};
}

net::IoResult WriteSocksRequest(net::Writer& w, const SocksRequest& req) {
  return writeSocksComm(w, {req.Cmd, req.HostType, req.DstHost, req.DstPort});
}

net::IoResult WriteSocksReply(net::Writer& w, const SocksReply& rep) {
  return writeSocksComm(w, {rep.Rep, rep.HostType, rep.BndHost, rep.BndPort});
}

SocksHost ParseHost(std::string_view host) {
  // The zone is cut before parsing, so "fe80::1%eth0" is tested as "fe80::1". The cut applies to
  // names as well, and a host whose only '%' comes first stays whole.
  if (auto pct = host.rfind('%'); pct != std::string_view::npos && pct > 0) host = host.substr(0, pct);
  if (net::IP::Parse(host)) return {kHostIPv6, std::string(host)};
  return {kHostDomain, std::string(host)};
}

SocksAddr NetAddrToSocksAddr(const net::Addr& addr) {
  const bool ip_network = addr.network.starts_with("tcp") || addr.network.starts_with("udp");
  if (ip_network) {
    if (auto ip = net::IP::Parse(addr.host)) {
      // Judged by the original text, because String() prints an IPv4-mapped address as dotted
      // decimal and the colon would be lost.
      const bool v6_text = addr.host.find(':') != std::string::npos;
      return {v6_text ? kHostIPv6 : kHostIPv4, ip->String(), addr.port};
    }
  }
  return {kHostIPv4, addr.String(), 0};
}

std::string SockAddrString(std::string_view host, uint16_t port) {
  return net::JoinHostPort(host, std::to_string(port));
}

}  // namespace qv::socks
