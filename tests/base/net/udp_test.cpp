// test-labels: unit tsan
#include "base/net/udp.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// Either pointer may be null after a failure in MakeEnds, so tests check the ones they use.
struct Ends {
  std::shared_ptr<UdpConn> bound, dialled;
};

Ends MakeEnds() {
  Ends e;
  // Port 0 lets the system pick a free port. The dialling side then takes the real one from
  // LocalAddr.
  auto bound = ListenUdp("127.0.0.1:0");
  if (!bound) {
    ADD_FAILURE() << bound.error().Text();
    return e;
  }
  e.bound = *bound;
  auto dialled = DialUdp(e.bound->LocalAddr().String());
  if (!dialled) {
    ADD_FAILURE() << dialled.error().Text();
    return e;
  }
  e.dialled = *dialled;
  return e;
}

TEST(Udp, EachWriteIsOneDatagramAndReadsKeepTheirBoundaries) {
  auto e = MakeEnds();
  ASSERT_TRUE(e.bound && e.dialled);
  EXPECT_EQ(e.dialled->RemoteAddr(), e.bound->LocalAddr());
  EXPECT_EQ(e.dialled->RemoteAddr().network, "udp");
  // The empty string is sent as a datagram too, and must arrive as a read of 0 bytes without an
  // error, not as an end of stream.
  for (std::string_view d : {"ab", "", "cdefgh"}) {
    auto w = e.dialled->Write(AsBytes(d));
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, d.size());
  }
  (void)e.bound->SetReadDeadline(After(5s));
  uint8_t buf[4];
  struct Case {
    size_t n;
    std::string_view bytes;
  };
  // The third datagram does not fit: its tail is dropped, not left for the
  // next read.
  for (Case c : {Case{2, "ab"}, Case{0, ""}, Case{4, "cdef"}}) {
    auto r = e.bound->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r.n), c.bytes);
  }
  (void)e.bound->SetReadDeadline(After(30ms));
  // A timeout shows the queue is empty: "cdefgh" gave "cdef" to the 4-byte buffer and its "ef" is
  // gone.
  EXPECT_TRUE(e.bound->Read(buf).err.Timeout());
}

TEST(Udp, ReadDeadlineGivesTimeoutAndCloseWakesReader) {
  auto e = MakeEnds();
  ASSERT_TRUE(e.bound);
  (void)e.bound->SetReadDeadline(After(30ms));
  uint8_t buf[8];
  auto start = Clock::now();
  auto r = e.bound->Read(buf);
  // Allows 5 ms of slack below the 30 ms deadline.
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_TRUE(r.err.Timeout());
  ASSERT_TRUE(r.err.Is<OpError>());
  EXPECT_EQ(r.err.As<OpError>()->op(), "read");

  (void)e.bound->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (void)e.bound->Close();
  });
  // The deadline was cleared, so only Close from the other thread can end this read.
  r = e.bound->Read(buf);
  closer.join();
  EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  EXPECT_TRUE(IsClosed(e.bound->Write(AsBytes("x")).err));
}

TEST(Udp, DialFailuresAreOpErrors) {
  struct Case {
    std::string address;
    bool dns;
  };
  // A label longer than 63 bytes is refused by the resolver without a query.
  std::string long_label(64, 'a');
  // The 64-byte label fails in the resolver and so carries a DnsError. The other two have a bad
  // port or none, and must fail without one.
  for (const Case& c : {Case{long_label + ".test:9", true}, Case{"127.0.0.1:port", false}, Case{"noport", false}}) {
    auto d = DialUdp(c.address);
    ASSERT_FALSE(d) << c.address;
    EXPECT_TRUE(d.error().Is<OpError>()) << d.error().Text();
    EXPECT_EQ(d.error().Is<DnsError>(), c.dns) << d.error().Text();
    // The message opens with the address exactly as the caller gave it, even when it could not be
    // parsed.
    EXPECT_TRUE(d.error().Text().starts_with("dial udp " + c.address)) << d.error().Text();
  }
}

}  // namespace
}  // namespace qv::net
