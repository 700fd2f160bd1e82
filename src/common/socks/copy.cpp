#include "common/socks/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "base/log.h"
#include "base/net/tcp.h"
#include "common/socks/conn.h"

namespace qv::socks {

namespace {

// Idle relays keep the small buffer; the first read that fills it moves the
// direction to the large one (or, between two TCP sockets, to a pipe).
constexpr size_t kSmallChunk = 4 * 1024;
constexpr size_t kChunk = 64 * 1024;

// The relay's one idle clock: the time of the last byte moved either way.
class IdleClock {
 public:
  explicit IdleClock(Duration t) : t_(t), last_(Now()) {}

  void Touch() { last_.store(Now(), std::memory_order_relaxed); }
  // The moment the relay counts as idle unless a byte moves before.
  TimePoint Limit() const { return TimePoint(Duration(last_.load(std::memory_order_relaxed))) + t_; }
  bool Passed() const { return Clock::now() >= Limit(); }
  Duration t() const { return t_; }

  // A write in flight may be moving bytes it has not reported yet; its own
  // deadline settles whether the relay is idle.
  void BeginWrite() { writing_.fetch_add(1, std::memory_order_relaxed); }
  void EndWrite() { writing_.fetch_sub(1, std::memory_order_relaxed); }
  bool Writing() const { return writing_.load(std::memory_order_relaxed) > 0; }

 private:
  static Duration::rep Now() { return Clock::now().time_since_epoch().count(); }

  const Duration t_;
  std::atomic<Duration::rep> last_;
  std::atomic<int> writing_{0};
};

// The TCP connection under a connection that passes bytes through as they
// are; none for anything else.
net::TcpConn* PlainTcp(net::Conn& c) {
  if (auto* tcp = dynamic_cast<net::TcpConn*>(&c)) return tcp;
  if (auto* socks = dynamic_cast<SocksConn*>(&c)) return PlainTcp(*socks->Inner());
  return nullptr;
}

// The pipe through which bytes go from one socket to the other in the kernel.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Moves one chunk out; write(offset) sends what is left from offset on.
template <class WriteFn>
Error WriteRelayed(net::Conn& dst, size_t n, IdleClock& clock, WriteFn write) {
  clock.BeginWrite();
  Error err;
  size_t done = 0;
  while (done < n) {
    dst.SetWriteDeadline(clock.Limit());
    auto w = write(done);
    done += w.n;
    if (w.n > 0) clock.Touch();
    if (!w.err) {
      if (w.n > 0) continue;
      err = Error::New("short write");
      break;
    }
    if (w.err.Timeout() && !clock.Passed()) continue;
    err = w.err;
    break;
  }
  clock.EndWrite();
  return err;
}

// One direction's way of moving bytes: a small buffer while the connection
// is quiet, then a large one, or a pipe between two TCP sockets.
class Mover {
 public:
  Mover(net::Conn& src, net::Conn& dst) : src_(src), dst_(dst), buf_(small_.data(), small_.size()) {}

  net::IoResult Read() {
    if (pipe_) return src_tcp_->SpliceToPipe(pipe_->w(), kChunk);
    return src_.Read(buf_);
  }

  Error Write(size_t n, IdleClock& clock) {
    if (pipe_) {
      return WriteRelayed(dst_, n, clock, [&](size_t done) { return dst_tcp_->SpliceFromPipe(pipe_->r(), n - done); });
    }
    return WriteRelayed(dst_, n, clock, [&](size_t done) { return dst_.Write(buf_.subspan(done, n - done)); });
  }

  // After a read of n bytes: one that filled the small buffer means bulk.
  void Grow(size_t n) {
    if (buf_.data() != small_.data() || n < small_.size()) return;
    src_tcp_ = PlainTcp(src_);
    dst_tcp_ = PlainTcp(dst_);
    if (src_tcp_ && dst_tcp_) {
      auto pipe = std::make_unique<Pipe>();
      if (pipe->ok()) {
        pipe_ = std::move(pipe);
        buf_ = {};
        return;
      }
    }
    large_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
    buf_ = std::span(large_.get(), kChunk);
  }

 private:
  net::Conn& src_;
  net::Conn& dst_;
  std::array<uint8_t, kSmallChunk> small_;
  std::unique_ptr<uint8_t[]> large_;
  std::span<uint8_t> buf_;
  net::TcpConn* src_tcp_ = nullptr;
  net::TcpConn* dst_tcp_ = nullptr;
  std::unique_ptr<Pipe> pipe_;
};

// Copies src to dst until src ends (empty error) or something fails.
Error CopyDirection(net::Conn& src, net::Conn& dst, IdleClock& clock) {
  Mover mover(src, dst);
  // Set while the other direction's write settles whether the relay is idle.
  TimePoint settle{};
  for (;;) {
    src.SetReadDeadline(std::max(clock.Limit(), settle));
    auto r = mover.Read();
    if (r.n > 0) {
      settle = {};
      clock.Touch();
      if (auto e = mover.Write(r.n, clock)) return e;
      mover.Grow(r.n);
    }
    if (!r.err) continue;
    if (IsEof(r.err)) return {};
    if (r.err.Timeout()) {
      if (!clock.Passed()) continue;
      if (clock.Writing()) {
        settle = Clock::now() + clock.t();
        continue;
      }
    }
    return r.err;
  }
}

void RunDirection(net::Conn& src, net::Conn& dst, IdleClock& clock) {
  Error e = CopyDirection(src, dst, clock);
  dst.Close();
  if (!e) return;
  log::Error("copy loop error", {{"err", e}});
  src.Close();
}

}  // namespace

void CopyLoopTimeout(net::ConnPtr a, net::ConnPtr b, Duration t) {
  struct Relay {
    explicit Relay(Duration t) : clock(t) {}
    IdleClock clock;
    Latch done;
  };
  // Ends the task's part whether it ran or could not be started: then there
  // is no relay, and both connections close.
  struct TaskPart {
    std::shared_ptr<Relay> relay;
    net::ConnPtr a, b;
    bool ran = false;
    ~TaskPart() {
      if (!ran) {
        a->Close();
        b->Close();
      }
      relay->done.Close();
    }
  };
  auto relay = std::make_shared<Relay>(t);
  auto part = std::make_shared<TaskPart>(relay, a, b);
  // One direction runs in a task, the other in the caller's thread.
  Spawn("copy-loop", [part]() mutable {
    RunDirection(*part->a, *part->b, part->relay->clock);
    part->ran = true;
    part.reset();
  });
  part.reset();
  RunDirection(*b, *a, relay->clock);
  relay->done.Wait();
}

}  // namespace qv::socks
