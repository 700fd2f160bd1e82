/*
 * Checks the byte form of SOCKS5 requests and replies, and the helpers that turn address text into
 * typed hosts, without opening a socket. A ScriptedConn stands in for the network: it feeds
 * prepared bytes to the readers, or records each write of the writers. Tables pin the decoded
 * fields, the bytes sent and the error texts, so a change in wording fails here just as a change
 * in layout does. The round-trip test joins both directions by reading back what was written. The
 * tests share no state beyond the Bytes helper and can run in any order.
 */
#include "common/socks/message.h"

#include <gtest/gtest.h>

#include "fixtures/scripted_conn.h"

namespace qv::socks {
namespace {

// Builds the string value by value, so zero bytes are kept and values above 0x7F can be listed as
// plain ints.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// The wire order is version, command, reserved byte, address type, address, then the port with its
// high byte first: 0x1F, 0x90 is 8080. A name has a length byte in front of it, and a mapped IPv6
// address decodes to dotted IPv4 text while its type stays 4.
TEST(ReadSocksRequest, Cases) {
  // 255 is the longest name that the one-byte length can announce.
  const std::string name255(255, 'n');
  struct Case {
    const char* what;
    std::string wire;
    SocksRequest want;
    const char* err;  // empty: success
  } cases[] = {
      {"IPv4 connect", Bytes({5, 1, 0, 1, 10, 0, 0, 5, 0x1F, 0x90}), {1, 1, "10.0.0.5", 8080}, ""},
      {"RSV not checked", Bytes({5, 1, 0x7F, 1, 1, 2, 3, 4, 0, 80}), {1, 1, "1.2.3.4", 80}, ""},
      {"any command", Bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), {3, 1, "1.2.3.4", 80}, ""},
      {"empty name", Bytes({5, 1, 0, 3, 0, 0x01, 0xBB}), {1, 3, "", 443}, ""},
      {"255-byte name", Bytes({5, 1, 0, 3, 255}) + name255 + Bytes({0, 80}), {1, 3, name255, 80}, ""},
      {"name kept as sent", Bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), {1, 3, std::string("a\0b", 3), 80}, ""},
      {"IPv4-mapped IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3, 0, 80}),
       {1, 4, "10.1.2.3", 80}, ""},
      {"IPv6", Bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       {1, 4, "2001:db8::1", 80}, ""},
      {"version 4", Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), {}, "Unsupported version 0x04"},
      {"address type 2", Bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), {}, "Unknown address type 0x02"},
      {"ends in the address", Bytes({5, 1, 0, 1, 10, 0}), {}, "unexpected EOF"},
      {"ends before the port", Bytes({5, 1, 0, 3, 2, 'a', 'b'}), {}, "unexpected EOF"},
      {"ends in the header", Bytes({5, 1}), {}, "unexpected EOF"},
      {"nothing", "", {}, "EOF"},
  };
  for (const auto& c : cases) {
    fixtures::ScriptedConn conn(c.wire);
    auto req = ReadSocksRequest(conn);
    if (*c.err) {
      ASSERT_FALSE(req) << c.what;
      // The text separates two endings: "EOF" when the stream stops before the first byte,
      // "unexpected EOF" once part of a message has been read.
      EXPECT_EQ(req.error().Text(), c.err) << c.what;
    } else {
      ASSERT_TRUE(req) << c.what << ": " << req.error().Text();
      EXPECT_EQ(*req, c.want) << c.what;
    }
  }
}

// A reader must take exactly its own message from the connection. What follows belongs to the
// tunnel, and reading ahead would lose it for whoever uses the connection next. Here the request
// is 8 bytes: 4 of header, 1 of length, 1 of name and 2 of port.
TEST(ReadSocksRequest, BytesBehindTheMessageStay) {
  const std::string more = "GET / HTTP/1.1\r\n";
  fixtures::ScriptedConn conn(Bytes({5, 1, 0, 3, 1, 'h', 0, 80}) + more);
  auto req = ReadSocksRequest(conn);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(conn.unread(), more);

  fixtures::ScriptedConn reply(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}) + "banner");
  auto rep = ReadSocksReply(reply);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(*rep, (SocksReply{0, 1, "127.0.0.1", 0x1234}));
  EXPECT_EQ(reply.unread(), "banner");
}

TEST(WriteSocks, ExactBytesInOneWrite) {
  struct Case {
    const char* what;
    SocksReply msg;
    std::string wire;  // empty: refused
    const char* err;
  } cases[] = {
      {"IPv4 reply", {0, 1, "10.0.0.5", 8080}, Bytes({5, 0, 0, 1, 10, 0, 0, 5, 0x1F, 0x90}), ""},
      {"mapped text as type 1", {0, 1, "::ffff:10.0.0.5", 80}, Bytes({5, 0, 0, 1, 10, 0, 0, 5, 0, 80}), ""},
      {"IPv4 as type 4", {0, 4, "198.51.100.7", 80},
       Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC6, 0x33, 0x64, 0x07, 0, 80}), ""},
      {"domain", {0, 3, "ab", 443}, Bytes({5, 0, 0, 3, 2, 'a', 'b', 0x01, 0xBB}), ""},
      {"IPv6 as type 1", {0, 1, "2001:db8::1", 80}, "", "Invalid host 2001:db8::1"},
      {"name as type 4", {0, 4, "example.com", 80}, "", "Invalid host example.com"},
      {"type 2", {0, 2, "1.2.3.4", 80}, "", "Unknown address type 0x02"},
      {"name of 256 bytes", {0, 3, std::string(256, 'x'), 80}, "", "Domain name too long: 256 bytes"},
  };
  for (const auto& c : cases) {
    fixtures::ScriptedConn conn;
    auto w = WriteSocksReply(conn, c.msg);
    if (c.wire.empty()) {
      EXPECT_EQ(w.err.Text(), c.err) << c.what;
      // A refused message must leave the stream untouched, so the checks have to come before the
      // first byte is sent.
      EXPECT_TRUE(conn.writes().empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(w.err) << c.what << ": " << w.err.Text();
    EXPECT_EQ(w.n, c.wire.size()) << c.what;
    // A header and an address sent separately would show up as two entries here, even if the bytes
    // together were right.
    ASSERT_EQ(conn.writes().size(), 1u) << c.what;
    EXPECT_EQ(conn.writes()[0], c.wire) << c.what;
  }
}

TEST(WriteSocks, RequestRoundTrips) {
  const SocksRequest reqs[] = {
      {1, 3, std::string(255, 'd'), 1},
      {1, 3, "", 65535},
      {1, 4, "fe80::1", 22},
      {1, 1, "192.0.2.1", 0},
  };
  for (const auto& req : reqs) {
    fixtures::ScriptedConn out;
    ASSERT_FALSE(WriteSocksRequest(out, req).err);
    fixtures::ScriptedConn in(out.written());
    auto back = ReadSocksRequest(in);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, req);
  }
}

TEST(ParseHost, Cases) {
  struct Case {
    const char* in;
    uint8_t type;
    const char* host;
  } cases[] = {
      {"198.51.100.7", 4, "198.51.100.7"},
      {"fe80::1%eth0", 4, "fe80::1"},
      {"::1", 4, "::1"},
      {"example.com", 3, "example.com"},
      {"%zone", 3, "%zone"},        // a "%" in first place is kept
      {"a%b%c", 3, "a%b"},          // from the last "%" on
      {"1.2.3.4%x", 4, "1.2.3.4"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    auto h = ParseHost(c.in);
    EXPECT_EQ(h.type, c.type) << c.in;
    EXPECT_EQ(h.host, c.host) << c.in;
  }
}

// Unlike ParseHost, this gives dotted IPv4 text type 1. Mapped text keeps type 4 although its host
// is shortened to the dotted form.
TEST(NetAddrToSocksAddr, Cases) {
  struct Case {
    net::Addr addr;
    uint8_t type;
    const char* host;
    uint16_t port;
  } cases[] = {
      {{"tcp", "10.0.0.5", 8080}, 1, "10.0.0.5", 8080},
      {{"udp", "10.0.0.5", 53}, 1, "10.0.0.5", 53},
      {{"tcp", "2001:db8::1", 443}, 4, "2001:db8::1", 443},
      {{"tcp", "::ffff:10.0.0.5", 80}, 4, "10.0.0.5", 80},
  };
  for (const auto& c : cases) {
    auto a = NetAddrToSocksAddr(c.addr);
    EXPECT_EQ(a.type, c.type) << c.addr.String();
    EXPECT_EQ(a.host, c.host) << c.addr.String();
    EXPECT_EQ(a.port, c.port) << c.addr.String();
  }
  // Not an IP address: a reply written with it fails.
  auto pipe = NetAddrToSocksAddr({"pipe", "mem-1", 0});
  EXPECT_EQ(pipe.type, 1);
  EXPECT_EQ(pipe.port, 0);
  fixtures::ScriptedConn conn;
  auto w = WriteSocksReply(conn, {0, pipe.type, pipe.host, pipe.port});
  // The expected text is built from the returned host, so the test does not fix how a non-IP
  // address is spelled.
  EXPECT_EQ(w.err.Text(), "Invalid host " + pipe.host);
}

// Without the brackets, the colon before the port could not be told from those inside an IPv6
// address.
TEST(SockAddrString, BracketsIPv6) {
  EXPECT_EQ(SockAddrString("10.0.0.5", 80), "10.0.0.5:80");
  EXPECT_EQ(SockAddrString("example.com", 443), "example.com:443");
  EXPECT_EQ(SockAddrString("2001:db8::1", 443), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace qv::socks
