#include "common/socks/copy.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/log.h"
#include "base/net/splice.h"

namespace qv::socks {

namespace {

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

// A failure of the connection itself, as opposed to its end, the idle limit
// or the relay closing it.
bool OwnFailure(const Error& e) { return e && !IsEof(e) && !IsClosed(e) && !e.Timeout(); }

// One relayed connection: every read and write beneath it, bulk copies'
// included, keeps the idle clock. One direction reads it, the other writes
// it, so each field below is used by one thread.
class RelayConn : public net::PassThroughConn {
 public:
  RelayConn(net::ConnPtr conn, IdleClock& clock) : PassThroughConn(std::move(conn)), clock_(clock) {}

  net::IoResult AroundRead(net::FnRef<net::IoResult()> read) override {
    for (;;) {
      inner_->SetReadDeadline(std::max(clock_.Limit(), settle_));
      auto r = read();
      if (r.n > 0) {
        settle_ = {};
        clock_.Touch();
        return r;
      }
      if (r.err.Timeout() && !clock_.Passed()) continue;
      if (r.err.Timeout() && clock_.Writing()) {
        // The other direction's write settles whether the relay is idle.
        settle_ = Clock::now() + clock_.t();
        continue;
      }
      if (OwnFailure(r.err)) read_failed_ = true;
      return r;
    }
  }

  net::IoResult AroundWrite(size_t n, net::FnRef<net::IoResult(size_t)> write) override {
    clock_.BeginWrite();
    net::IoResult out;
    while (out.n < n) {
      inner_->SetWriteDeadline(clock_.Limit());
      auto w = write(out.n);
      out.n += w.n;
      if (w.n > 0) clock_.Touch();
      if (!w.err) {
        if (w.n > 0) continue;
        out.err = Error::New("short write");
        break;
      }
      if (w.err.Timeout() && !clock_.Passed()) continue;
      if (OwnFailure(w.err)) write_failed_ = true;
      out.err = w.err;
      break;
    }
    clock_.EndWrite();
    return out;
  }

  bool read_failed() const { return read_failed_; }
  bool write_failed() const { return write_failed_; }

 private:
  IdleClock& clock_;
  TimePoint settle_{};
  bool read_failed_ = false;
  bool write_failed_ = false;
};

void RunDirection(RelayConn& src, RelayConn& dst) {
  auto r = io::Copy(dst, src);
  if (!r.err) {
    dst.Close();
    return;
  }
  log::Error("copy loop error", {{"err", r.err}});
  // The side that failed is closed; the other learns of it as a reset.
  if (src.read_failed()) {
    dst.Abort();
    src.Close();
  } else if (dst.write_failed()) {
    src.Abort();
    dst.Close();
  } else {
    dst.Close();
    src.Close();
  }
}

}  // namespace

void CopyLoopTimeout(net::ConnPtr a, net::ConnPtr b, Duration t) {
  struct Relay {
    Relay(net::ConnPtr a, net::ConnPtr b, Duration t) : clock(t), a(std::move(a), clock), b(std::move(b), clock) {}
    IdleClock clock;
    RelayConn a, b;
    Latch done;
  };
  // Ends the task's part whether it ran or could not be started: then there
  // is no relay, and both connections close.
  struct TaskPart {
    std::shared_ptr<Relay> relay;
    bool ran = false;
    ~TaskPart() {
      if (!ran) {
        relay->a.Close();
        relay->b.Close();
      }
      relay->done.Close();
    }
  };
  auto relay = std::make_shared<Relay>(std::move(a), std::move(b), t);
  auto part = std::make_shared<TaskPart>(relay);
  // One direction runs in a task, the other in the caller's thread.
  Spawn("copy-loop", [part]() mutable {
    RunDirection(part->relay->a, part->relay->b);
    part->ran = true;
    part.reset();
  });
  part.reset();
  RunDirection(relay->b, relay->a);
  relay->done.Wait();
}

}  // namespace qv::socks
