// test-labels: unit tsan
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json/quote.h"
#include "base/log.h"
#include "base/sync.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Exercises the base library: error wrapping, printf-style and duration formatting, JSON quoting,
// logging, and the latch, wait group and channel. The formatting and quoting tests compare results
// with literal text. The log tests share one process-wide logger, so each registers a capture,
// logs, and removes it by handle before checking the collected lines. The sync tests start real
// threads and bound their main waits, so a lost wakeup shows up as a failure.
TEST(Error, KindsSurviveWrapping) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");

  Error op = OpError("read", "tcp", "127.0.0.1:80", ErrTimeout());
  Error wrapped = Wrap("fetch", op);
  EXPECT_TRUE(wrapped.Timeout());
  EXPECT_NE(wrapped.As<TimeoutError>(), nullptr);
  EXPECT_NE(wrapped.As<OpError>(), nullptr);
  EXPECT_EQ(wrapped.Text(), "fetch: read tcp 127.0.0.1:80: i/o timeout");
  EXPECT_TRUE(IsEof(Wrap("x", Eof())));
  // A stream cut short is a different kind from a plain end of input, so the two must not match.
  EXPECT_FALSE(IsEof(UnexpectedEof()));
  EXPECT_EQ(Error(SysError(ECONNREFUSED)).Text(), "connection refused");
}

TEST(Fmt, SprintfFromTables) {
  EXPECT_EQ(Sprintf("status: %d", 499), "status: 499");
  EXPECT_EQ(Sprintf("Unsupported version 0x%02x", 4), "Unsupported version 0x04");
  // A table entry that does not fit its arguments never throws.
  EXPECT_NO_THROW(Sprintf("%d %d", 1));
}

TEST(Fmt, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"}, {10ns, "10ns"}, {1500ns, "1.5µs"}, {500ms, "500ms"}, {1500ms, "1.5s"},
      {30s, "30s"}, {150s, "2m30s"}, {3600s, "1h0m0s"}, {-2s, "-2s"},
  };
  // Below a second one unit is used, with a fraction if needed. From a minute up, lower units stay
  // even when zero: 150s is 2m30s, 3600s is 1h0m0s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(JsonQuote, EscapingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\r\t", R"("q\"\\\n\r\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\xff", R"("\ufffd")"},
      {"中", "\"中\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.want) << c.in;
}

TEST(Log, LineFormat) {
  std::vector<std::string> lines;
  std::mutex mu;
  int h = log::AddCapture([&](log::Level, std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  log::Debug("hello", {{"err", Error::New("x<y")}, {"n", 3}, {"cookie", Secret("c")}, {"t", 30s}});
  log::Info("plain");
  // The callback refers to locals of this test, so it must be gone before they are.
  log::RemoveCapture(h);
  ASSERT_EQ(lines.size(), 2u);
  // time \t level \t caller \t message \t fields
  auto tab = lines[0].find('\t');
  // Without this stop, npos + 1 would wrap to 0 and the level would be looked for at the start of
  // the line.
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(lines[0].substr(tab + 1, 6), "DEBUG\t");
  EXPECT_NE(lines[0].find("\ttests/base/base_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(	hello	{"err": "x\u003cy", "n": 3, "cookie": "***", "t": "30s"})"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tplain")) << lines[1];
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the value count into the same place.
  std::atomic<int>* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

// Counts the lines and flushes that reach it.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> lines{0}, flushes{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++lines; }
  void flush_() override { ++flushes; }
};

TEST(Log, ThresholdDecidesBeforeFormattingAndWarnFlushes) {
  auto sink = std::make_shared<CountingSink>();
  log::AddSink(sink);
  std::vector<std::string> lines;
  std::mutex mu;
  int h = log::AddCapture([&](log::Level, std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  std::atomic<int> calls{0};
  log::SetLevel(log::Level::kInfo);
  log::Debug("below", {{"v", Counted{&calls}}});
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(sink->lines.load(), 0);
  log::Info("at", {{"v", Counted{&calls}}});
  // Both the sink and the capture receive this line, yet the value is formatted only once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sink->lines.load(), 1);
  EXPECT_EQ(sink->flushes.load(), 0);
  log::Warn("above");
  EXPECT_EQ(sink->flushes.load(), 1);
  // The level is shared by the whole process; left at info, it would drop debug lines other tests
  // expect.
  log::SetLevel(log::Level::kDebug);
  log::Debug("again");
  EXPECT_EQ(sink->lines.load(), 3);
  log::RemoveCapture(h);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("\tat\t{\"v\": \"counted\"}")) << lines[0];
}

// Control characters never reach a line as they are, in the message or in a
// field.
TEST(Log, ControlCharactersAreEscaped) {
  std::vector<std::string> lines;
  int h = log::AddCapture([&](log::Level, std::string_view l) { lines.emplace_back(l); });
  // A raw field goes in without quotes, but its line break must still be escaped to keep the
  // record on one line.
  log::Info("a\nb\tc\x1b\x7f", {{"f", "x\r\ny"}, log::Field::Raw("raw", "[\n1]")});
  log::RemoveCapture(h);
  ASSERT_EQ(lines.size(), 1u);
  // Tab is not in this set because it separates the columns.
  EXPECT_EQ(lines[0].find_first_of("\r\n\x1b\x7f"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\ta\\nb\\tc\\u001b\\u007f\t{\"f\": \"x\\r\\ny\", \"raw\": [\\n1]}")) << lines[0];
}

TEST(Sync, LatchAndWaitGroup) {
  Latch l;
  EXPECT_FALSE(l.WaitFor(5ms));
  WaitGroup wg;
  // Counted before any worker starts, so the wait cannot see zero too early.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) Spawn("w", [&] { l.Wait(); wg.Done(); });
  EXPECT_TRUE(l.Close());
  EXPECT_FALSE(l.Close());
  EXPECT_TRUE(wg.Wait(After(5s)));
}

TEST(Sync, UnbufferedChanIsARendezvous) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // Gives the sender time to reach Send; with a buffer it would have returned and set the flag by
  // now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody received yet
  auto v = ch.Recv(After(5s));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  // Receiving the value does not prove the flag is stored yet; joining does.
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(ch.Send(1, After(10ms)));  // no receiver: times out
  ch.Close();
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.Send(2));
}

TEST(Sync, ChanManyProducersConsumers) {
  Chan<int> ch(4);
  std::atomic<long> sum{0};
  WaitGroup wg;
  wg.Add(8);
  for (int p = 0; p < 4; ++p)
    Spawn("p", [&] {
      for (int i = 1; i <= 1000; ++i) ch.Send(i);
      wg.Done();
    });
  for (int c = 0; c < 4; ++c)
    Spawn("c", [&] {
      // Consumers take 4 x 1000 values, exactly what the producers send, so each receive gets a
      // value and the channel need not be closed.
      for (int i = 0; i < 1000; ++i) sum += *ch.Recv();
      wg.Done();
    });
  ASSERT_TRUE(wg.Wait(After(10s)));
  // Each producer sends 1 to 1000, which adds up to 500500, so the total is 2002000; a lost or
  // repeated value would normally change it.
  EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2);
}

}  // namespace
}  // namespace qv
