// test-labels: unit tsan
#include "base/net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/net/ip.h"
#include "fixtures/fake_env.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// The two ends of one loopback connection, with the listener kept so that a test can go on using
// or closing it.
struct Pair {
  std::shared_ptr<TcpListener> ln;
  ConnPtr client, server;
};

// Connects through a port chosen by the system, so tests running side by side do not collide.
// Accept blocks, so it runs on a thread. The join makes p.server ready before p is returned and
// the reference to p goes out of scope.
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

// The listener is bound to the wildcard address, but an accepted connection has a concrete one.
// LocalAddr must give the address that the client dialled, not 0.0.0.0.
TEST(Tcp, AddressesOnAListenerOfEveryAddress) {
  auto ln = *ListenTcp("0.0.0.0:0");
  ConnPtr server;
  std::thread t([&] { server = *ln->Accept(); });
  auto client = *DialTcp("127.0.0.1:" + std::to_string(ln->LocalAddr().port), 5s);
  t.join();
  EXPECT_EQ(server->LocalAddr(), client->RemoteAddr());
  EXPECT_EQ(server->LocalAddr().host, "127.0.0.1");
  EXPECT_EQ(server->RemoteAddr(), client->LocalAddr());
  // Addresses read once stay known after the close.
  (void)server->Close();
  EXPECT_EQ(server->LocalAddr(), client->RemoteAddr());
}

// A close by the peer gives zero bytes with an end-of-stream error, not zero bytes with success,
// which a read loop could repeat forever.
TEST(Tcp, EndOfStreamIsEof) {
  auto p = MakePair();
  (void)p.client->Close();
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
}

TEST(Tcp, ReadDeadlinePassedGivesTimeout) {
  auto p = MakePair();
  (void)p.server->SetReadDeadline(After(30ms));
  uint8_t buf[4];
  auto start = Clock::now();
  auto r = p.server->Read(buf);
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(r.err.Is<TimeoutError>());
  EXPECT_NE(r.err.Text().find("i/o timeout"), std::string::npos);
  // The bound is a little below 30 ms because the deadline was set before start was taken.
  EXPECT_GE(Clock::now() - start, 25ms);
  // The deadline stays until changed.
  EXPECT_TRUE(p.server->Read(buf).err.Timeout());
  (void)p.server->SetReadDeadline(std::nullopt);
  (void)WriteAll(*p.client, AsBytes("x"));
  // With the deadline removed, the connection works again: a timeout does not close or damage it.
  EXPECT_EQ(p.server->Read(buf).n, 1u);
}

// The reader enters its wait without a deadline. Setting one from another thread has to reach that
// wait, or the read would never return.
TEST(Tcp, DeadlineMovedWhileBlockedWakesReader) {
  auto p = MakePair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (void)p.server->SetReadDeadline(Clock::now());
  });
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  t.join();
  EXPECT_TRUE(r.err.Timeout());
}

// The read is normally waiting when the close comes. The accept may start before or after the
// listener closes, and both orders must give the closed error.
TEST(Tcp, CloseWakesBlockedReaderAndAccept) {
  auto p = MakePair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (void)p.server->Close();
    (void)p.ln->Close();
  });
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  auto a = p.ln->Accept();
  t.join();
  EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsClosed(a.error()));
  // An accept loop may retry on temporary errors, so a closed listener must not look like one, or
  // the loop would never end.
  EXPECT_FALSE(a.error().Temporary());
  // Idempotent close.
  (void)p.server->Close();
  EXPECT_TRUE(IsClosed(p.server->Write(AsBytes("x")).err));
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on: refused.
  auto ln = *ListenTcp("127.0.0.1:0");
  // The address is noted while the listener is open. After the close nothing listens on that port,
  // so the dial is refused at once.
  std::string addr = ln->LocalAddr().String();
  (void)ln->Close();
  auto r = DialTcp(addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(r.error().As<SysError>(), nullptr);

  // Answers look-ups from a table in the test, so the result does not depend on the machine's DNS.
  // A name that is absent and a name with no addresses give different errors.
  fixtures::FakeResolver names;
  auto d = TcpDialer{.resolver = &names}.Dial("no-such-host.invalid:80", After(2s));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: no such host");
  EXPECT_NE(d.error().As<DnsError>(), nullptr);
  names.Set("empty.test", {});
  EXPECT_EQ(TcpDialer{.resolver = &names}.Dial("empty.test:80").error().Text(),
            "dial tcp empty.test:80: no suitable address found");
  // A missing port, a service name instead of a number, and a port one above the maximum of 65535.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:65536"}) {
    EXPECT_FALSE(TcpDialer{.resolver = &names}.Dial(bad)) << bad;
  }
  // The explicit length keeps the zero byte in the string. Without it the text would end after "a"
  // and a different address would be tested.
  EXPECT_FALSE(DialTcp(std::string("a\0b:80", 6), 1s));
  // Just two names were looked up, so the malformed addresses were refused before the resolver was
  // asked.
  EXPECT_EQ(names.Lookups(), (std::vector<std::string>{"no-such-host.invalid", "empty.test"}));
}

TEST(Tcp, NoDelayOnFromTheStart) {
  auto p = MakePair();
  // Asks the kernel for the option instead of trusting the object's own state. v starts at -1, so
  // a failed call is not mistaken for "off".
  auto nodelay = [](const ConnPtr& c) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(static_cast<TcpConn*>(c.get())->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    return v;
  };
  EXPECT_EQ(nodelay(p.client), 1);
  EXPECT_EQ(nodelay(p.server), 1);
  ASSERT_FALSE(static_cast<TcpConn*>(p.client.get())->SetNoDelay(false));
  EXPECT_EQ(nodelay(p.client), 0);
}

// A listener on 127.0.0.2 whose accept queue is full: the kernel drops
// further connection requests, so a dial to it waits until its deadline.
class Unanswering {
 public:
  // Listens and then connects until a dial times out, which shows that the queue is full. If the
  // bind or listen fails, or a dial fails in another way, ok() stays false and the caller must not
  // use the object.
  explicit Unanswering(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x7f000002);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Even with a backlog of 0 the kernel still queues a connection or so, which is why the loop
    // below has to fill the queue.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd_, 0) != 0) return;
    const std::string addr = "127.0.0.2:" + std::to_string(port);
    for (int i = 0; i < 8; ++i) {
      auto c = DialTcp(addr, 200ms);
      if (!c) {
        ok_ = c.error().Timeout();
        return;
      }
      // Keeps the client ends open for the life of this object instead of closing them as the loop
      // goes on.
      held_.push_back(*c);
    }
  }
  ~Unanswering() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<ConnPtr> held_;
};

// A listener on 127.0.0.1 and an unanswering one on 127.0.0.2, same port.
struct DeadAndAlive {
  std::shared_ptr<TcpListener> alive;
  std::unique_ptr<Unanswering> dead;
  uint16_t port = 0;

  // A port that is free on one address may be taken on the other, so a failed try starts over with
  // a new port. After ten failures dead is null, and the tests must check for that before they go
  // on.
  DeadAndAlive() {
    for (int i = 0; i < 10 && !dead; ++i) {
      alive = *ListenTcp("127.0.0.1:0");
      port = alive->LocalAddr().port;
      dead = std::make_unique<Unanswering>(port);
      if (!dead->ok()) dead.reset();
    }
  }
  std::string Address(const char* host) const { return std::string(host) + ":" + std::to_string(port); }
};

// Names with several addresses must not spend the whole budget on the first one. The cases measure
// how long a dial takes and which address it reached.
TEST(TcpDial, DeadlineIsSharedOverTheAddresses) {
  DeadAndAlive f;
  ASSERT_TRUE(f.dead) << "no unanswering listener";
  fixtures::FakeResolver names;
  names.Set("dead-first.test", {*IP::Parse("127.0.0.2"), *IP::Parse("127.0.0.1")});
  names.Set("dead-only.test", {*IP::Parse("127.0.0.2")});
  // IPv6 first (refused or unavailable here), then IPv4.
  names.Set("both.test", {*IP::Parse("::1"), *IP::Parse("127.0.0.1")});
  const TcpDialer dialer{.resolver = &names, .min_share = 50ms};

  struct Case {
    const char* host;
    Duration budget;
    bool reached;
    // With 1 s for two addresses, the dead one gets about 500 ms, so the dial has to last at least
    // 400 ms. Ending before 950 ms shows that the second address was tried before the budget ran
    // out.
    Duration at_least, within;
  } cases[] = {
      // Half of the budget for the first address, the rest for the second.
      {"dead-first.test", 1s, true, 400ms, 950ms},
      {"both.test", 1s, true, 0ms, 950ms},
      {"dead-only.test", 300ms, false, 250ms, 950ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto start = Clock::now();
    auto conn = dialer.Dial(f.Address(c.host), start + c.budget);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.within);
    ASSERT_EQ(conn.has_value(), c.reached) << (conn ? "" : conn.error().Text());
    if (conn) {
      EXPECT_EQ((*conn)->RemoteAddr().host, "127.0.0.1");
      // Takes the connection out of the queue, so that the next case accepts its own.
      auto accepted = f.alive->Accept();
      ASSERT_TRUE(accepted);
    } else {
      EXPECT_TRUE(conn.error().Timeout()) << conn.error().Text();
      // The error names the host that was asked for, not the address that was tried last.
      EXPECT_EQ(conn.error().Text(), "dial tcp " + f.Address(c.host) + ": i/o timeout");
    }
  }
}

// The look-up would take 5 s, but the deadline is 300 ms away. The dial must give up on it, and
// the error is both a timeout and a DNS error, so a caller can tell which step was slow.
TEST(TcpDial, DeadlineCoversTheLookUp) {
  fixtures::FakeResolver names;
  names.Set("slow.test", {*IP::Parse("127.0.0.1")});
  names.SetDelay(5s);
  const auto start = Clock::now();
  auto conn = TcpDialer{.resolver = &names}.Dial("slow.test:80", start + 300ms);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Timeout());
  EXPECT_NE(conn.error().As<DnsError>(), nullptr);
  EXPECT_EQ(conn.error().Text(), "dial tcp slow.test:80: lookup slow.test: i/o timeout");
}

// A stop request must end a dial in either of its waits. dead.test gets past the look-up and hangs
// while connecting, and slow.test hangs in a look-up of 30 s.
TEST(TcpDial, StopEndsTheDial) {
  DeadAndAlive f;
  ASSERT_TRUE(f.dead) << "no unanswering listener";
  fixtures::FakeResolver names;
  names.Set("dead.test", {*IP::Parse("127.0.0.2")});
  names.Set("slow.test", {*IP::Parse("127.0.0.1")});
  struct Case {
    const char* what;
    const char* host;
    Duration delay;
  } cases[] = {
      {"while connecting", "dead.test", 0ms},
      {"while looking up", "slow.test", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    names.SetDelay(c.delay);
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    // No deadline: only the stop ends it.
    auto conn = TcpDialer{.resolver = &names}.Dial(f.Address(c.host), std::nullopt, stop.get_token());
    stopper.join();
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(IsCanceled(conn.error())) << conn.error().Text();
    // A cancel must not pass for a timeout, since callers may retry one and not the other.
    EXPECT_FALSE(conn.error().Timeout());
  }
  // Already stopped: nothing is looked up.
  std::stop_source stopped;
  stopped.request_stop();
  names.SetDelay(0ms);
  // The resolver keeps its list over the whole test, so the count is compared with the one from
  // before the call.
  auto before = names.Lookups().size();
  EXPECT_TRUE(IsCanceled(TcpDialer{.resolver = &names}.Dial(f.Address("slow.test"), std::nullopt,
                                                            stopped.get_token()).error()));
  EXPECT_EQ(names.Lookups().size(), before);
}

// The peer never reads, so 8 MiB overfill the buffers, which are made small first, and the write
// has to wait until its deadline. The count then tells how much was taken, which is less than was
// given.
TEST(Tcp, WriteDeadlineWhenPeerDoesNotRead) {
  auto p = MakePair();
  (void)static_cast<TcpConn*>(p.client.get())->SetBuffers(4096, 4096);
  (void)p.client->SetWriteDeadline(After(100ms));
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
    // 16 MiB in chunks of 64 KiB are 256 writes. A failed assertion leaves just this lambda and
    // skips the close, and the reader then ends at its deadline instead of waiting forever.
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) ASSERT_FALSE(WriteAll(*p.client, chunk));
    (void)p.client->Close();
  });
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  (void)p.server->SetReadDeadline(After(20s));
  for (;;) {
    auto r = p.server->Read(buf);
    // Adds the count before checking the error, as a read may return both.
    got += r.n;
    if (r.err) {
      EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
      break;
    }
  }
  w.join();
  EXPECT_EQ(got, kTotal);
}

// Private addresses count as global unicast too, so a caller that wants public ones must check
// both. An IPv4 address mapped into IPv6 is treated as IPv4 throughout: it is printed in the short
// form and classified by its IPv4 part.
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
    // Refused texts have no address to classify, so their other columns are unused.
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4) << c.text;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.text;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.text;
    EXPECT_EQ(ip->String(), c.str);
  }
  // The explicit length puts a zero byte inside the view. A parser that hands the text to a C
  // function would stop there and accept the part before it.
  EXPECT_FALSE(IP::Parse(std::string_view("::1\0junk", 8)));
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0", 8)));
  // A prefix of 12 bits covers the first octet and the upper half of the second. 31 and 16 share
  // the upper bits 0001, while 32 has 0010 and falls outside.
  EXPECT_TRUE(IP::Parse("172.31.0.1")->InPrefix(*IP::Parse("172.16.0.0"), 12));
  EXPECT_FALSE(IP::Parse("172.32.0.1")->InPrefix(*IP::Parse("172.16.0.0"), 12));
}

// An IPv6 host needs brackets, as "::1:80" does not show where the port begins. An empty host is
// accepted, a missing port is not. Joining adds the brackets back when the host contains colons.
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
