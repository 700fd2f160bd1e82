// test-labels: unit tsan
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp.h"
#include "fixtures/tcp_pair.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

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

TEST(Splice, EndsLikeRead) {
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    in.client->Close();
    EXPECT_TRUE(IsEof(in.server->SpliceToPipe(p.fds[1], 1 << 16).err));
  }
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    in.server->SetReadDeadline(After(20ms));
    EXPECT_TRUE(in.server->SpliceToPipe(p.fds[1], 1 << 16).err.Timeout());
  }
  {
    auto in = fixtures::MakeTcpPair();
    Pipe p;
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      in.server->Close();
    });
    auto r = in.server->SpliceToPipe(p.fds[1], 1 << 16);
    closer.join();
    EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  }
}

TEST(Splice, GonePeerIsAnErrorNotASignal) {
  auto out = fixtures::MakeTcpPair();
  out.server->Close();
  Pipe p;
  const std::string data(1 << 16, 'x');
  Error err;
  // The first writes may still be taken; a later one fails.
  for (int i = 0; i < 100 && !err; ++i) {
    ASSERT_EQ(::write(p.fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    auto w = out.client->SpliceFromPipe(p.fds[0], data.size());
    err = w.err;
    if (err) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace qv::net
