// test-labels: unit tsan
#include "common/socks/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "fixtures/log_capture.h"
#include "fixtures/tcp_pair.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// near <-> [relay a | relay b] <-> far
struct Relay {
  fixtures::TcpPair left = fixtures::MakeTcpPair();
  fixtures::TcpPair right = fixtures::MakeTcpPair();
  std::future<void> done;

  explicit Relay(Duration t) {
    done = std::async(std::launch::async, [a = left.server, b = right.client, t] { CopyLoopTimeout(a, b, t); });
    (void)near()->SetDeadline(After(20s));
    (void)far()->SetDeadline(After(20s));
  }
  ~Relay() {
    (void)near()->Close();
    (void)far()->Close();
    done.wait_for(10s);
  }
  net::TcpConn* near() { return left.client.get(); }
  net::TcpConn* far() { return right.server.get(); }
  bool Ended(Duration within) { return done.wait_for(within) == std::future_status::ready; }
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  Error e = net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

// Reads until the stream ends; the error that ended it.
Error Drain(net::Conn& c) {
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) return r.err;
  }
}

TEST(CopyLoopTimeout, RelaysBothWaysAtOnce) {
  Relay r(5s);
  const std::string up = Pattern(4 << 20, 'u'), down = Pattern(4 << 20, 'd');
  auto writer_up = std::async(std::launch::async, [&] { return net::WriteAll(*r.near(), net::AsBytes(up)); });
  auto writer_down = std::async(std::launch::async, [&] { return net::WriteAll(*r.far(), net::AsBytes(down)); });
  EXPECT_EQ(ReadN(*r.far(), up.size()), up);
  EXPECT_EQ(ReadN(*r.near(), down.size()), down);
  EXPECT_FALSE(writer_up.get());
  EXPECT_FALSE(writer_down.get());
}

TEST(CopyLoopTimeout, OpenWhileBytesFlowOneWay) {
  const Duration t = 250ms;
  for (bool upload : {true, false}) {
    fixtures::LogCapture logs;
    Relay r(t);
    net::TcpConn* sender = upload ? r.near() : r.far();
    net::TcpConn* receiver = upload ? r.far() : r.near();
    // Three times t of trickling, the other side silent throughout.
    const auto start = Clock::now();
    for (int i = 0; i < 40; ++i) {
      ASSERT_FALSE(net::WriteAll(*sender, net::AsBytes("x"))) << upload;
      EXPECT_EQ(ReadN(*receiver, 1), "x") << upload;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(Clock::now() - start, 3 * t);
    EXPECT_FALSE(r.Ended(0ms)) << upload;
    // Then silence ends it, both connections closed.
    EXPECT_TRUE(r.Ended(5s)) << upload;
    EXPECT_TRUE(IsEof(Drain(*r.near())));
    EXPECT_TRUE(IsEof(Drain(*r.far())));
    EXPECT_GE(logs.Count("copy loop error"), 1);
    EXPECT_GE(logs.Count("i/o timeout"), 1);
  }
}

TEST(CopyLoopTimeout, ClosedAfterSilence) {
  const auto start = Clock::now();
  Relay r(50ms);
  ASSERT_TRUE(r.Ended(5s));
  // A few milliseconds of timer granularity either way; not a second early.
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_TRUE(IsEof(Drain(*r.near())));
  EXPECT_TRUE(IsEof(Drain(*r.far())));
}

// A destination that takes written bytes at a fixed pace, a few every 5 ms
// (a Write returns what went out when its deadline passes), and never sends.
class SlowSink : public net::Conn {
 public:
  explicit SlowSink(size_t bytes_per_step) : step_(bytes_per_step) {}

  net::IoResult Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(mu_);
    size_t n = 0;
    while (n < buf.size()) {
      if (closed_) return {n, ErrClosed()};
      if (write_dl_ && Clock::now() >= *write_dl_) return {n, ErrTimeout()};
      cv_.wait_for(lk, 5ms);
      const size_t take = std::min(step_, buf.size() - n);
      received_.append(reinterpret_cast<const char*>(buf.data() + n), take);
      n += take;
    }
    return {n, {}};
  }
  net::IoResult Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, ErrClosed()};
      if (read_dl_ && Clock::now() >= *read_dl_) return {0, ErrTimeout()};
      if (read_dl_) {
        cv_.wait_until(lk, *read_dl_);
      } else {
        cv_.wait(lk);
      }
    }
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline d) override {
    std::lock_guard lk(mu_);
    read_dl_ = d;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    std::lock_guard lk(mu_);
    write_dl_ = d;
    cv_.notify_all();
    return {};
  }
  size_t received() {
    std::lock_guard lk(mu_);
    return received_.size();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t step_;
  std::string received_;
  bool closed_ = false;
  Deadline read_dl_, write_dl_;
};

TEST(CopyLoopTimeout, SlowDestinationKeepsItOpen) {
  // One relayed write takes longer than t while its bytes keep moving; the
  // silent way back must not end the relay meanwhile.
  const Duration t = 200ms;
  auto left = fixtures::MakeTcpPair();
  auto sink = std::make_shared<SlowSink>(1 << 10);  // 64 KiB in about 320 ms
  auto relay = std::async(std::launch::async, [&] { CopyLoopTimeout(left.server, sink, t); });
  const std::string data = Pattern(256 << 10, 's');
  ASSERT_FALSE(net::WriteAll(*left.client, net::AsBytes(data)));
  const auto start = Clock::now();
  while (sink->received() < data.size() && !sink->closed() && Clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sink->received(), data.size());
  EXPECT_FALSE(sink->closed());
  // Silence afterwards ends it.
  EXPECT_EQ(relay.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sink->closed());
}

TEST(CopyLoopTimeout, SlowTcpReaderKeepsItOpenAndHoldsLittle) {
  // The far end reads slowly through small socket buffers, for longer than
  // t in all; bytes keep moving, so the relay stays open, and it holds back
  // only what one read brought, so the sender stays blocked meanwhile. (t
  // is well above the pauses of a zero window on such small buffers.)
  const Duration t = 1s;
  Relay r(t);
  for (net::TcpConn* c : {r.near(), r.left.server.get(), r.right.client.get(), r.far()}) {
    ASSERT_FALSE(c->SetBuffers(16 << 10, 16 << 10));
  }
  const std::string data = Pattern(2 << 20, 'w');
  std::atomic<bool> sent{false};
  auto writer = std::async(std::launch::async, [&] {
    Error e = net::WriteAll(*r.near(), net::AsBytes(data));
    sent = true;
    return e;
  });
  std::string got;
  bool sent_early = false;
  while (got.size() < data.size()) {
    if (got.size() < data.size() / 2 && sent.load()) sent_early = true;
    std::this_thread::sleep_for(25ms);
    got += ReadN(*r.far(), std::min<size_t>(64 << 10, data.size() - got.size()));
  }
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(sent_early);
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(r.Ended(5s));
}

TEST(CopyLoopTimeout, ClosingARelayedConnectionEndsIt) {
  for (bool first : {true, false}) {
    Relay r(5s);
    ASSERT_FALSE(net::WriteAll(*r.near(), net::AsBytes("ping")));
    EXPECT_EQ(ReadN(*r.far(), 4), "ping");
    // As an owner that stops the relay does, from another thread.
    (void)(first ? r.left.server : r.right.client)->Close();
    EXPECT_TRUE(r.Ended(5s)) << first;
    EXPECT_TRUE(IsEof(Drain(*r.near()))) << first;
    EXPECT_TRUE(IsEof(Drain(*r.far()))) << first;
  }
}

TEST(CopyLoopTimeout, OneSideClosingEndsBoth) {
  for (bool near_closes : {true, false}) {
    Relay r(5s);
    ASSERT_FALSE(net::WriteAll(*r.near(), net::AsBytes("ping")));
    EXPECT_EQ(ReadN(*r.far(), 4), "ping");
    (void)(near_closes ? r.near() : r.far())->Close();
    EXPECT_TRUE(r.Ended(5s)) << near_closes;
    EXPECT_TRUE(IsEof(Drain(near_closes ? *r.far() : *r.near()))) << near_closes;
  }
}

TEST(CopyLoopTimeout, DestinationGoneInTheMiddleOfBulk) {
  // The relay's writes then fail (broken pipe or reset); the process lives
  // on and the relay ends with both sides closed.
  Relay r(5s);
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 256; ++i) {
      if (net::WriteAll(*r.near(), net::AsBytes(chunk))) return;
    }
  });
  ReadN(*r.far(), 1 << 20);
  (void)r.far()->Close();
  EXPECT_TRUE(r.Ended(10s));
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
}

// One side's abnormal end reaches the other as a reset (after a little or
// in the middle of bulk, either way), so a cut transfer never looks
// complete; a clean end stays the end of the stream.
TEST(CopyLoopTimeout, ResetPassesOnAsAReset) {
  struct Case {
    const char* name;
    bool far_ends;
    bool reset;
    size_t before;  // bytes the ending side sends first
  } cases[] = {
      {"far resets after a little", true, true, 100},
      {"far resets during bulk", true, true, 3 << 20},
      {"near resets", false, true, 100},
      {"far closes cleanly after bulk", true, false, 3 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r(5s);
    net::TcpConn* ender = c.far_ends ? r.far() : r.near();
    net::TcpConn* other = c.far_ends ? r.near() : r.far();
    const std::string data = Pattern(c.before, 'r');
    auto reader = std::async(std::launch::async, [&] { return ReadN(*other, data.size()); });
    ASSERT_FALSE(net::WriteAll(*ender, net::AsBytes(data)));
    EXPECT_TRUE(reader.get() == data);
    if (c.reset) {
      (void)ender->Abort();
    } else {
      (void)ender->Close();
    }
    Error end = Drain(*other);
    if (c.reset) {
      ASSERT_TRUE(end.Is<SysError>()) << end.Text();
      EXPECT_EQ(end.As<SysError>()->code(), ECONNRESET);
    } else {
      EXPECT_TRUE(IsEof(end)) << end.Text();
    }
    EXPECT_TRUE(r.Ended(5s));
  }
}

}  // namespace
}  // namespace qv::socks
