// test-labels: unit tsan
#include "common/utils/io/socket_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/net/tcp.h"

namespace qv::io {
namespace {

using namespace std::chrono_literals;

std::string ReadText(net::Conn& c, Error* err = nullptr) {
  uint8_t buf[64];
  (void)c.SetReadDeadline(After(5s));
  auto r = c.Read(buf);
  if (err) *err = r.err;
  return std::string(reinterpret_cast<char*>(buf), r.n);
}

// True when something listens on the loopback port.
bool Listening(uint16_t port) { return net::DialTcp("127.0.0.1:" + std::to_string(port), 2s).has_value(); }

TEST(SocketPipe, PairCarriesBothWays) {
  auto [d, a] = SocketPipe();
  ASSERT_TRUE(d && a);
  EXPECT_EQ(a->RemoteAddr(), d->LocalAddr());
  EXPECT_EQ(d->RemoteAddr(), a->LocalAddr());
  EXPECT_EQ(a->LocalAddr().host, "127.0.0.1");
  ASSERT_FALSE(net::WriteAll(*d, net::AsBytes("ping")));
  EXPECT_EQ(ReadText(*a), "ping");
  ASSERT_FALSE(net::WriteAll(*a, net::AsBytes("pong")));
  EXPECT_EQ(ReadText(*d), "pong");
  EXPECT_FALSE(d->Close());
  Error err;
  EXPECT_EQ(ReadText(*a, &err), "");
  EXPECT_TRUE(IsEof(err)) << err.Text();
  EXPECT_FALSE(a->Close());
}

// Rounds of a question answered in two writes 5 ms apart, as a login over
// a pair runs: the second write must not wait for the delayed ACK of the
// first (about 40 ms).
TEST(SocketPipe, SecondSmallWriteIsNotHeldBack) {
  auto [d, a] = SocketPipe();
  ASSERT_TRUE(d && a);
  std::thread answerer([a = a] {
    for (;;) {
      if (ReadText(*a).empty()) return;
      if (net::WriteAll(*a, net::AsBytes("a"))) return;
      std::this_thread::sleep_for(5ms);
      if (net::WriteAll(*a, net::AsBytes("b"))) return;
    }
  });
  std::vector<Duration> tails;
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(net::WriteAll(*d, net::AsBytes("q")));
    std::string got = ReadText(*d);
    const auto first = Clock::now();
    if (got.size() < 2) got += ReadText(*d);
    ASSERT_EQ(got, "ab");
    tails.push_back(Clock::now() - first);
  }
  (void)d->Close();
  answerer.join();
  (void)a->Close();
  // The median: a busy machine may slow a round, a held write slows each.
  std::nth_element(tails.begin(), tails.begin() + 4, tails.end());
  EXPECT_LT(tails[4], 15ms);
}

TEST(SocketPipe, PairsShareOneListenerWhileAnyEndIsOpen) {
  std::vector<std::pair<net::ConnPtr, net::ConnPtr>> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(SocketPipe());
    ASSERT_TRUE(pairs.back().first && pairs.back().second);
  }
  uint16_t port = pairs[0].second->LocalAddr().port;
  for (auto& p : pairs) EXPECT_EQ(p.second->LocalAddr().port, port);

  // Closing an end twice gives up its share once: with one end of the last
  // pair still open the listener stays.
  EXPECT_FALSE(pairs[0].first->Close());
  EXPECT_FALSE(pairs[0].first->Close());
  (void)pairs[0].second->Close();
  (void)pairs[1].first->Close();
  (void)pairs[1].second->Close();
  (void)pairs[2].first->Close();
  auto [d, a] = SocketPipe();
  ASSERT_TRUE(d && a);
  EXPECT_EQ(a->LocalAddr().port, port);
  (void)d->Close();
  (void)a->Close();
  (void)pairs[2].second->Close();

  // All ends closed: the listener is gone and the next pair opens another.
  EXPECT_FALSE(Listening(port));
  auto [d2, a2] = SocketPipe();
  ASSERT_TRUE(d2 && a2);
  ASSERT_FALSE(net::WriteAll(*d2, net::AsBytes("again")));
  EXPECT_EQ(ReadText(*a2), "again");
}

TEST(SocketPipe, StrayLocalConnectionIsRefused) {
  auto [d, a] = SocketPipe();
  ASSERT_TRUE(d && a);
  // Another local program connects to the shared listener before the next
  // pair is made: it must not become that pair's accepted end.
  auto stray = net::DialTcp(a->LocalAddr().String(), 2s);
  ASSERT_TRUE(stray);
  auto [d2, a2] = SocketPipe();
  ASSERT_TRUE(d2 && a2);
  EXPECT_EQ(a2->RemoteAddr(), d2->LocalAddr());
  EXPECT_NE(a2->RemoteAddr(), (*stray)->LocalAddr());
  ASSERT_FALSE(net::WriteAll(*d2, net::AsBytes("mine")));
  EXPECT_EQ(ReadText(*a2), "mine");
  Error err;
  EXPECT_EQ(ReadText(**stray, &err), "");
  EXPECT_TRUE(err) << "the stray connection was kept open";
  EXPECT_FALSE(err.Timeout()) << err.Text();
}

}  // namespace
}  // namespace qv::io
