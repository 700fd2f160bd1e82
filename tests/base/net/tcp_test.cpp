// test-labels: unit tsan
#include "base/net/tcp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "base/net/ip.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<TcpListener> ln;
  ConnPtr client, server;
};

Pair MakePair() {
  Pair p;
  p.ln = *ListenTcp("127.0.0.1:0");
  std::thread t([&] { p.server = *p.ln->Accept(); });
  p.client = *DialTcp(p.ln->LocalAddr().String(), 5s);
  t.join();
  return p;
}

TEST(Tcp, EchoAndAddresses) {
  auto p = MakePair();
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client->LocalAddr().host, "127.0.0.1");
  ASSERT_FALSE(WriteAll(*p.client, AsBytes("hello")));
  uint8_t buf[5];
  ASSERT_FALSE(ReadFull(*p.server, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(Tcp, EndOfStreamIsEof) {
  auto p = MakePair();
  p.client->Close();
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
}

TEST(Tcp, ReadDeadlinePassedGivesTimeout) {
  auto p = MakePair();
  p.server->SetReadDeadline(After(30ms));
  uint8_t buf[4];
  auto start = Clock::now();
  auto r = p.server->Read(buf);
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(r.err.Is<TimeoutError>());
  EXPECT_NE(r.err.Text().find("i/o timeout"), std::string::npos);
  EXPECT_GE(Clock::now() - start, 25ms);
  // The deadline stays until changed.
  EXPECT_TRUE(p.server->Read(buf).err.Timeout());
  p.server->SetReadDeadline(std::nullopt);
  WriteAll(*p.client, AsBytes("x"));
  EXPECT_EQ(p.server->Read(buf).n, 1u);
}

TEST(Tcp, DeadlineMovedWhileBlockedWakesReader) {
  auto p = MakePair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    p.server->SetReadDeadline(Clock::now());
  });
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  t.join();
  EXPECT_TRUE(r.err.Timeout());
}

TEST(Tcp, CloseWakesBlockedReaderAndAccept) {
  auto p = MakePair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    p.server->Close();
    p.ln->Close();
  });
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  auto a = p.ln->Accept();
  t.join();
  EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsClosed(a.error()));
  EXPECT_FALSE(a.error().Temporary());
  // Idempotent close.
  p.server->Close();
  EXPECT_TRUE(IsClosed(p.server->Write(AsBytes("x")).err));
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on: refused.
  auto ln = *ListenTcp("127.0.0.1:0");
  std::string addr = ln->LocalAddr().String();
  ln->Close();
  auto r = DialTcp(addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(r.error().As<SysError>(), nullptr);

  auto d = DialTcp("no-such-host.invalid:80", 2s);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().As<DnsError>(), nullptr);
  EXPECT_FALSE(DialTcp("127.0.0.1", 1s));
  EXPECT_FALSE(DialTcp(std::string("a\0b:80", 6), 1s));
}

TEST(Tcp, WriteDeadlineWhenPeerDoesNotRead) {
  auto p = MakePair();
  static_cast<TcpConn*>(p.client.get())->SetBuffers(4096, 4096);
  p.client->SetWriteDeadline(After(100ms));
  std::vector<uint8_t> big(8 << 20);
  auto r = p.client->Write(big);
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_LT(r.n, big.size());
}

TEST(Tcp, ConcurrentReaderAndWriter) {
  auto p = MakePair();
  constexpr size_t kTotal = 16 << 20;
  std::thread w([&] {
    std::vector<uint8_t> chunk(64 << 10, 7);
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) ASSERT_FALSE(WriteAll(*p.client, chunk));
    p.client->Close();
  });
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  p.server->SetReadDeadline(After(20s));
  for (;;) {
    auto r = p.server->Read(buf);
    got += r.n;
    if (r.err) {
      EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
      break;
    }
  }
  w.join();
  EXPECT_EQ(got, kTotal);
}

TEST(Tcp, NoDelayListenerSetsNoDelayOnAccepted) {
  auto inner = *ListenTcp("127.0.0.1:0");
  NoDelayListener ln(inner);
  EXPECT_EQ(ln.LocalAddr(), inner->LocalAddr());
  auto client = *DialTcp(ln.LocalAddr().String(), 5s);
  auto accepted = ln.Accept();
  ASSERT_TRUE(accepted);
  auto tcp = std::dynamic_pointer_cast<TcpConn>(*accepted);
  ASSERT_TRUE(tcp);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  // Closing it closes the listener it wraps.
  ASSERT_FALSE(ln.Close());
  EXPECT_FALSE(inner->Accept());
}

TEST(Ip, ParseAndClassify) {
  struct Case {
    const char* text;
    bool ok, is4, global, priv;
    const char* str;
  } cases[] = {
      {"10.1.2.3", true, true, true, true, "10.1.2.3"},
      {"8.8.8.8", true, true, true, false, "8.8.8.8"},
      {"127.0.0.1", true, true, false, false, "127.0.0.1"},
      {"0.0.0.0", true, true, false, false, "0.0.0.0"},
      {"255.255.255.255", true, true, false, false, "255.255.255.255"},
      {"224.0.0.1", true, true, false, false, "224.0.0.1"},
      {"169.254.1.1", true, true, false, false, "169.254.1.1"},
      {"::ffff:10.1.2.3", true, true, true, true, "10.1.2.3"},
      {"2001:db8::1", true, false, true, false, "2001:db8::1"},
      {"::1", true, false, false, false, "::1"},
      {"fe80::1", true, false, false, false, "fe80::1"},
      {"1.2.3", false, false, false, false, ""},
      {"01.2.3.4", false, false, false, false, ""},
      {"256.1.1.1", false, false, false, false, ""},
      {"example.com", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4) << c.text;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.text;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.text;
    EXPECT_EQ(ip->String(), c.str);
  }
  EXPECT_FALSE(IP::Parse(std::string_view("::1\0junk", 8)));
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0", 8)));
  EXPECT_TRUE(IP::Parse("172.31.0.1")->InPrefix(*IP::Parse("172.16.0.0"), 12));
  EXPECT_FALSE(IP::Parse("172.32.0.1")->InPrefix(*IP::Parse("172.16.0.0"), 12));
}

TEST(Ip, SplitJoinHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"a.b:80", true, "a.b", "80"},   {"[::1]:443", true, "::1", "443"}, {":1080", true, "", "1080"},
      {"a.b", false, "", ""},          {"::1:80", false, "", ""},         {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace qv::net
