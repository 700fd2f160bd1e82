// test-labels: unit tsan
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/net/splice.h"
#include "base/net/tcp.h"
#include "fixtures/tcp_pair.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// A pipe that carries data between two splices. It is non-blocking, so a full or empty pipe makes
// a call return instead of hanging the test. The descriptors start at -1, which close merely
// rejects if pipe2 failed.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// The bytes go from in.client to in.server, into the pipe, out through out.client and arrive at
// out.server. The count from the first splice is the length for the second, since that is what the
// pipe then holds.
TEST(Splice, MovesBytesSocketToSocket) {
  auto in = fixtures::MakeTcpPair();
  auto out = fixtures::MakeTcpPair();
  Pipe p;
  ASSERT_FALSE(WriteAll(*in.client, AsBytes("spliced")));
  auto r = in.server->SpliceToPipe(p.fds[1], 1 << 16);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.n, 7u);
  auto w = out.client->SpliceFromPipe(p.fds[0], r.n);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 7u);
  uint8_t buf[7];
  ASSERT_FALSE(ReadFull(*out.server, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "spliced");
}

// A splice from a socket must end with the same three errors as a read: end of stream after the
// peer closes, a timeout at the read deadline, and closed when this side is closed during the
// wait.
TEST(Splice, EndsLikeRead) {
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    (void)in.client->Close();
    EXPECT_TRUE(IsEof(in.server->SpliceToPipe(p.fds[1], 1 << 16).err));
  }
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    (void)in.server->SetReadDeadline(After(20ms));
    EXPECT_TRUE(in.server->SpliceToPipe(p.fds[1], 1 << 16).err.Timeout());
  }
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    // Closes the socket while the main thread waits in the splice. The pause makes it likely that
    // the wait has begun.
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      (void)in.server->Close();
    });
    auto r = in.server->SpliceToPipe(p.fds[1], 1 << 16);
    closer.join();
    EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  }
}

// Writing to a connection whose peer is gone raises SIGPIPE, which by default ends the process.
// send can turn that off with a flag, but splice has none for it, so the code under test has to
// deal with the signal itself.
TEST(Splice, GonePeerIsAnErrorNotASignal) {
  auto out = fixtures::MakeTcpPair();
  (void)out.server->Close();
  Pipe p;
  const std::string data(1 << 16, 'x');
  Error err;
  // The first writes may still be taken; a later one fails.
  for (int i = 0; i < 100 && !err; ++i) {
    // 64 KiB is the usual capacity of a Linux pipe. The write is complete only if the splice of
    // the round before emptied the pipe.
    ASSERT_EQ(::write(p.fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    auto w = out.client->SpliceFromPipe(p.fds[0], data.size());
    err = w.err;
    if (err) break;
    // Gives the peer's reset time to arrive, so that a later round meets the error.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(err);
  // The signal the failed splice raised was taken back, not left pending.
  sigset_t pending;
  // A pending signal would strike as soon as the thread unblocks it, far from its cause.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Counts the reads and writes a copy beneath it was to tell it of.
class CountingLayer : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  // Counts and then runs the read it was given, so the layer changes nothing about the data or the
  // result.
  IoResult AroundRead(FnRef<IoResult()> read) override {
    ++reads;
    return read();
  }
  IoResult AroundWrite(size_t n, FnRef<IoResult(size_t)> write) override {
    ++writes;
    return write(0);
  }
  int reads = 0, writes = 0;
};

// A layer that is not a pass-through one: the copy goes through a buffer.
class OpaqueLayer : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

// Runs the same copy once with a source that can be spliced and once with one that cannot. Both
// must agree on the count, the bytes, the error and the calls to the layers. The source holds 300
// KiB, so 200 KiB stops inside it and 400 KiB runs past its end.
TEST(Copy, MovesALengthOrToTheEndSplicedOrBuffered) {
  std::string data(300 * 1024, '\0');
  // The pattern repeats after 241 bytes, a prime, so it does not line up with buffer sizes. A lost
  // or swapped block therefore changes the content and not just the length.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 241);
  struct Case {
    const char* name;
    bool opaque_src;
    // A negative length stands for copying to the end of the source.
    int64_t n;
    bool close_early;  // the source ends before n
  } cases[] = {
      {"spliced length", false, 200 * 1024, false},
      {"spliced to the end", false, -1, false},
      {"spliced cut", false, 400 * 1024, true},
      {"buffered length", true, 200 * 1024, false},
      {"buffered to the end", true, -1, false},
      {"buffered cut", true, 400 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fixtures::MakeTcpPair();
    auto out = fixtures::MakeTcpPair();
    (void)in.server->SetDeadline(After(5s));
    (void)out.client->SetDeadline(After(5s));
    // Feeds from its own thread, because 300 KiB may not fit into the socket buffers and the write
    // would then wait for the copy. Its result is ignored, as a copy of a given length closes the
    // source before the write is through.
    std::thread feed([&] {
      (void)WriteAll(*in.client, AsBytes(data));
      (void)in.client->Close();
    });
    std::string got;
    std::thread drain([&] {
      uint8_t buf[16 * 1024];
      for (;;) {
        auto r = out.client->Read(buf);
        // Appends before looking at the error, so bytes that arrive together with it are not lost.
        got.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) return;
      }
    });
    ConnPtr src = in.server;
    // The opaque layer goes beneath the counting one, so the counts can be checked in both modes.
    if (c.opaque_src) src = std::make_shared<OpaqueLayer>(src);
    auto layered = std::make_shared<CountingLayer>(src);
    CountingLayer dst(out.server);
    auto r = c.n < 0 ? io::Copy(dst, *layered) : io::CopyN(dst, *layered, c.n);
    // Unblocks the feed when the copy took less than it sent.
    (void)in.server->Close();
    (void)out.server->Close();
    // Both joins must come after the closes above: closing in.server frees a blocked feed, and
    // closing out.server gives the drain its end of stream. got may be read only once the drain
    // has finished.
    feed.join();
    drain.join();
    // In the cut cases 400 KiB were asked for but 300 KiB exist, so the full data arrives and the
    // copy reports an unexpected end.
    size_t want = c.n < 0 || c.close_early ? data.size() : static_cast<size_t>(c.n);
    EXPECT_EQ(r.n, want);
    EXPECT_EQ(got, data.substr(0, want));
    if (c.close_early) {
      EXPECT_TRUE(r.err.Is<UnexpectedEofError>()) << r.err.Text();
    } else {
      EXPECT_FALSE(r.err) << r.err.Text();
    }
    EXPECT_GT(layered->reads, 0);
    EXPECT_GT(dst.writes, 0);
  }
}

}  // namespace
}  // namespace qv::net
