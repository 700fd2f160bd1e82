// test-labels: unit tsan
#include "common/utils/io/byte_pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace qv::io {
namespace {

using namespace std::chrono_literals;

// Makes exactly one Read of at most size bytes, so the result shows where the pipe ends a read. A
// caller that passes no err sees a failure only as missing text.
std::string ReadText(net::Conn& c, size_t size, Error* err = nullptr) {
  std::vector<uint8_t> buf(size);
  auto r = c.Read(buf);
  if (err) *err = r.err;
  return std::string(reinterpret_cast<char*>(buf.data()), r.n);
}

TEST(BytePipe, ReadsKeepChunkBoundaries) {
  // A read never joins two chunks. With "abc" and "de" written and a 2-byte buffer, the first read
  // takes "ab", the second returns just "c" although there is room for one more byte, and the
  // third takes "de".
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    size_t buf;
    std::vector<std::string> reads;
  } cases[] = {
      {"one chunk per read", {"abc", "de"}, 10, {"abc", "de"}},
      {"short reads", {"abcde"}, 2, {"ab", "cd", "e"}},
      {"short read then next chunk", {"abc", "de"}, 2, {"ab", "c", "de"}},
      {"empty write is an empty read", {"", "x"}, 4, {"", "x"}},
      {"empty buffer keeps the chunk", {"ab"}, 0, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 0 a write does not wait for a reader, so one thread can make all the writes
    // first and read afterwards.
    auto [a, b] = NewBytePipe(0);
    for (const auto& w : c.writes) {
      auto r = a->Write(net::AsBytes(w));
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.n, w.size());
    }
    for (const auto& want : c.reads) {
      Error err;
      EXPECT_EQ(ReadText(*b, c.buf, &err), want);
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST(BytePipe, BothDirections) {
  auto [a, b] = NewBytePipe(0);
  ASSERT_FALSE(a->Write(net::AsBytes("to b")).err);
  ASSERT_FALSE(b->Write(net::AsBytes("to a")).err);
  EXPECT_EQ(ReadText(*a, 16), "to a");
  EXPECT_EQ(ReadText(*b, 16), "to b");
  EXPECT_TRUE(a->LocalAddr().empty());
  EXPECT_TRUE(b->RemoteAddr().empty());
}

TEST(BytePipe, CallerMayReuseItsBufferAtOnce) {
  auto [a, b] = NewBytePipe(0);
  std::string data = "first";
  ASSERT_FALSE(a->Write(net::AsBytes(data)).err);
  // Overwritten before the read: the pipe must have copied the bytes during Write, not kept a view
  // of them.
  data = "XXXXX";
  EXPECT_EQ(ReadText(*b, 16), "first");
}

TEST(BytePipe, WriteFromFillsOneChunkInPlace) {
  auto [a, b] = NewBytePipe(0);
  // A source that fails must leave nothing queued. The first read below gets "xyz", so neither an
  // empty chunk nor three unfilled bytes came before it.
  auto failed = a->WriteFrom(3, [](std::span<uint8_t>) { return Error::New("source failed"); });
  EXPECT_EQ(failed.n, 0u);
  EXPECT_EQ(failed.err.Text(), "source failed");
  auto r = a->WriteFrom(3, [](std::span<uint8_t> dst) {
    std::memcpy(dst.data(), "xyz", 3);
    return Error();
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  ASSERT_FALSE(a->Write(net::AsBytes("next")).err);
  EXPECT_EQ(ReadText(*b, 16), "xyz");
  EXPECT_EQ(ReadText(*b, 16), "next");
}

TEST(BytePipe, ReadDeadline) {
  auto [a, b] = NewBytePipe(0);
  (void)b->SetReadDeadline(After(50ms));
  auto start = Clock::now();
  Error err;
  EXPECT_EQ(ReadText(*b, 4, &err), "");
  // Slightly less than the 50 ms deadline, to allow for timer rounding.
  EXPECT_GE(Clock::now() - start, 45ms);
  ASSERT_TRUE(err.Is<TimeoutError>());
  EXPECT_EQ(err.Text(), "i/o timeout");
  EXPECT_TRUE(err.Timeout());
  EXPECT_TRUE(err.Temporary());

  // The deadline stays for later reads, but bytes left over from a chunk
  // already taken are returned even though it has passed.
  (void)b->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(a->Write(net::AsBytes("abcd")).err);
  // Takes one byte of "abcd" and leaves "bcd" with the reader. After the deadline has passed, the
  // next reads still give "bc" and "d", and only the one after that times out.
  EXPECT_EQ(ReadText(*b, 1), "a");
  (void)b->SetReadDeadline(Clock::now());
  EXPECT_EQ(ReadText(*b, 2, &err), "bc");
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadText(*b, 2, &err), "d");
  EXPECT_EQ(ReadText(*b, 2, &err), "");
  EXPECT_TRUE(err.Timeout());
  (void)b->SetDeadline(std::nullopt);
  ASSERT_FALSE(a->Write(net::AsBytes("e")).err);
  EXPECT_EQ(ReadText(*b, 2), "e");
}

TEST(BytePipe, DeadlineMovedWhileReadWaits) {
  auto [a, b] = NewBytePipe(0);
  // The read starts with no deadline at all, so it ends only if setting one wakes a reader that is
  // already waiting.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (void)b->SetReadDeadline(Clock::now());
  });
  Error err;
  ReadText(*b, 4, &err);
  t.join();
  EXPECT_TRUE(err.Timeout());
}

TEST(BytePipe, WriteDeadlinePassed) {
  auto [a, b] = NewBytePipe(0);
  (void)a->SetWriteDeadline(Clock::now());
  auto r = a->Write(net::AsBytes("x"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is<TimeoutError>());
  (void)a->SetWriteDeadline(std::nullopt);
  // The timed-out write must have queued nothing: the read below gets "y", not "x".
  EXPECT_FALSE(a->Write(net::AsBytes("y")).err);
  EXPECT_EQ(ReadText(*b, 4), "y");
}

TEST(BytePipe, CloseSemantics) {
  // Closing either end must end both directions, so the same checks run on both ends whichever was
  // closed. What was queued before the close is still delivered, even to the closed end, and only
  // then comes end of stream.
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "first end closed" : "second end closed");
    auto [a, b] = NewBytePipe(0);
    ASSERT_FALSE(a->Write(net::AsBytes("from a")).err);
    ASSERT_FALSE(b->Write(net::AsBytes("from b")).err);
    EXPECT_FALSE((close_first ? a : b)->Close());
    for (auto& [end, want] : {std::pair{a, "from b"}, std::pair{b, "from a"}}) {
      Error err;
      EXPECT_EQ(ReadText(*end, 16, &err), want);
      EXPECT_FALSE(err);
      EXPECT_EQ(ReadText(*end, 16, &err), "");
      EXPECT_TRUE(IsEof(err)) << err.Text();
      auto w = end->Write(net::AsBytes("late"));
      EXPECT_EQ(w.n, 0u);
      EXPECT_EQ(w.err.Text(), "write: broken pipe");
      EXPECT_NE(w.err.As<OpError>(), nullptr);
    }
    // One of these ends is already closed; closing it again is not an error.
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(b->Close());
  }
}

TEST(BytePipe, DiscardDropsWhatIsHeld) {
  auto [a, b] = NewBytePipe(0);
  ASSERT_FALSE(a->Write(net::AsBytes("abcdef")).err);
  ASSERT_FALSE(a->Write(net::AsBytes("never read")).err);
  ASSERT_FALSE(b->Write(net::AsBytes("nor this")).err);
  // Splits the first chunk: "cdef" stays with the reader and outlives Discard, while the chunks
  // still queued in both directions are dropped. After a plain Close they would still be readable.
  EXPECT_EQ(ReadText(*b, 2), "ab");
  b->Discard();
  // Both directions end at once; only the rest of the chunk a read had
  // taken is left.
  Error err;
  EXPECT_EQ(ReadText(*a, 16, &err), "");
  EXPECT_TRUE(IsEof(err)) << err.Text();
  EXPECT_EQ(ReadText(*b, 16, &err), "cdef");
  EXPECT_EQ(ReadText(*b, 16, &err), "");
  EXPECT_TRUE(IsEof(err)) << err.Text();
  EXPECT_EQ(a->Write(net::AsBytes("late")).err.Text(), "write: broken pipe");
}

TEST(BytePipe, CloseWakesWaitingReader) {
  auto [a, b] = NewBytePipe(0);
  std::thread t([&] {
    // Gives the main thread time to be waiting in Read before the close.
    std::this_thread::sleep_for(30ms);
    (void)a->Close();
  });
  (void)b->SetReadDeadline(After(5s));
  // The 5-second deadline is only a guard: if the close failed to wake the reader, the read would
  // end with a time-out and the end-of-stream check would fail instead of the test hanging.
  Error err;
  ReadText(*b, 4, &err);
  t.join();
  EXPECT_TRUE(IsEof(err)) << err.Text();
}

TEST(BytePipe, LimitMakesWritersWait) {
  std::vector<std::string> lines;
  // The callback refers to the local lines, so it has to be removed before lines goes away.
  int cap = log::AddCapture([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  auto [a, b] = NewBytePipe(4);
  // A write is taken whole while the direction holds less than the limit.
  ASSERT_FALSE(a->Write(net::AsBytes("12345")).err);
  (void)a->SetWriteDeadline(After(30ms));
  // The direction now holds 5 bytes against a limit of 4, so even one more byte must wait, and
  // nobody reads before the 30 ms are over.
  EXPECT_TRUE(a->Write(net::AsBytes("6")).err.Timeout());
  (void)a->SetWriteDeadline(After(5s));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    ReadText(*b, 16);
  });
  // Waits until the thread's read takes "12345" and the held count drops below the limit; the
  // longer deadline only stops a hang.
  EXPECT_FALSE(a->Write(net::AsBytes("6")).err);
  t.join();
  EXPECT_EQ(ReadText(*b, 16), "6");
  log::RemoveCapture(cap);
  ASSERT_FALSE(lines.empty());
  // The first captured line comes from the 5-byte write that took the direction past its limit.
  EXPECT_NE(lines[0].find("buffer too large"), std::string::npos);
  EXPECT_NE(lines[0].find("\"bytes count\": 5"), std::string::npos) << lines[0];
}

TEST(BytePipe, ConcurrentTransferKeepsOrderAndBytes) {
  auto [a, b] = NewBytePipe(0);
  constexpr int kWrites = 2000;
  std::vector<uint8_t> sent;
  std::thread w([&, a = a] {
    // The fixed seed makes each run send the same bytes. Chunk sizes run from 0 to 2999, so empty
    // chunks and chunks larger than the reader's 1000-byte buffer both occur; one of 2500 bytes
    // takes three reads.
    std::mt19937 rng(7);
    for (int i = 0; i < kWrites; ++i) {
      std::vector<uint8_t> chunk(rng() % 3000);
      for (auto& x : chunk) x = static_cast<uint8_t>(rng());
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      ASSERT_FALSE(a->Write(chunk).err);
    }
    (void)a->Close();
  });
  std::vector<uint8_t> got, buf(1000);
  (void)b->SetReadDeadline(After(20s));
  // Ends on an error, not on a read of 0 bytes, since an empty chunk also gives 0 bytes while the
  // stream goes on.
  for (;;) {
    auto r = b->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
      break;
    }
  }
  // The writer thread fills sent without a lock, so it may be compared only after the join.
  w.join();
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace qv::io
