#include "common/socks/copy.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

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
      (void)inner_->SetReadDeadline(std::max(clock_.Limit(), settle_));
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
      (void)inner_->SetWriteDeadline(clock_.Limit());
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
    (void)dst.Close();
    return;
  }
  log::Error("copy loop error", {{"err", r.err}});
  // The side that failed is closed; the other learns of it as a reset.
  if (src.read_failed()) {
    (void)dst.Abort();
    (void)src.Close();
  } else if (dst.write_failed()) {
    (void)src.Abort();
    (void)dst.Close();
  } else {
    (void)dst.Close();
    (void)src.Close();
  }
}

}  // namespace

// One direction of a relay run in one task: bytes read from src and not
// yet written to dst wait in a small buffer, or in a pipe once the
// direction carries bulk (a read that filled the scratch buffer).
struct Way {
  net::Conn* src;
  net::Conn* dst;
  net::TcpConn* in;
  net::TcpConn* out;
  std::unique_ptr<net::Pipe> pipe{};
  // Bytes held: in the pipe, or the tail of held when there is no pipe.
  size_t pending = 0;
  std::vector<uint8_t> held{};
  bool eof = false;
  bool done = false;

  bool Reading() const { return !done && !eof && pending == 0; }

  // Ends the direction after err, as a two-task direction would: the side
  // that failed is closed, the other learns of it as a reset.
  void Fail(const Error& err, bool reading) {
    log::Error("copy loop error", {{"err", err}});
    if (reading && OwnFailure(err)) {
      (void)dst->Abort();
      (void)src->Close();
    } else if (!reading && OwnFailure(err)) {
      (void)src->Abort();
      (void)dst->Close();
    } else {
      (void)dst->Close();
      (void)src->Close();
    }
    done = true;
  }
};

// How often one direction reads and writes before the other gets its turn.
constexpr int kRoundsPerTurn = 4;

// A relay's scratch buffer, taken from the heap while bytes move and given
// back before a wait: an idle relay, the usual state of most of them, then
// holds neither the buffer nor the stack pages it would take.
class Scratch {
 public:
  std::span<uint8_t> Get() {
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(io::kCopySmallBuffer);
    return {buf_.get(), io::kCopySmallBuffer};
  }
  void Release() { buf_.reset(); }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};

// Moves what can move now; bytes tells whether any did, the result whether
// anything changed (bytes, an end, a failure).
bool Turn(Way& w, Scratch& scratch_buf, bool& bytes) {
  bool changed = false;
  for (int round = 0; round < kRoundsPerTurn && !w.done; ++round) {
    if (w.pending > 0) {
      auto r = w.pipe ? w.out->TrySpliceFromPipe(w.pipe->r(), w.pending)
                      : w.out->TryWrite({w.held.data() + w.held.size() - w.pending, w.pending});
      if (r.n > 0) bytes = changed = true;
      w.pending -= r.n;
      if (r.err) {
        w.Fail(r.err, false);
        return true;
      }
      if (w.pending > 0) return changed;
      w.held.clear();
    }
    if (w.eof) {
      (void)w.dst->Close();
      w.done = true;
      return true;
    }
    auto r = w.pipe ? w.in->TrySpliceToPipe(w.pipe->w(), io::kCopySmallBuffer * 16)
                    : w.in->TryRead(scratch_buf.Get());
    if (r.err) {
      if (!IsEof(r.err)) {
        w.Fail(r.err, true);
        return true;
      }
      w.eof = changed = true;
      continue;
    }
    if (r.n == 0) return changed;
    bytes = changed = true;
    if (w.pipe) {
      w.pending = r.n;
      continue;
    }
    const auto scratch = scratch_buf.Get();
    auto sent = w.out->TryWrite(scratch.first(r.n));
    if (sent.err) {
      w.Fail(sent.err, false);
      return true;
    }
    if (sent.n < r.n) {
      w.held.assign(scratch.begin() + static_cast<ptrdiff_t>(sent.n), scratch.begin() + static_cast<ptrdiff_t>(r.n));
      w.pending = w.held.size();
    }
    if (r.n == scratch.size() && w.pending == 0) {
      // Bulk from now on, through a pipe (a small buffer when none opens).
      w.pipe = std::make_unique<net::Pipe>();
      if (!w.pipe->ok()) w.pipe.reset();
    }
  }
  return changed;
}

// The events the next wait for c watches: its reading and its writing way.
short Events(const Way& reads, const Way& writes) {
  short ev = 0;
  if (reads.Reading()) ev |= POLLIN;
  if (!writes.done && writes.pending > 0) ev |= POLLOUT;
  return ev;
}

// How long a TCP relay waits without bytes before it gives back the stack
// pages beneath it (what negotiation, dialing and logging touched). Not at
// once: the release costs a system call, and with other threads of the
// process running, a TLB flush on their processors too, which short
// connections would pay for nothing.
constexpr Duration kStackReleaseIdle = std::chrono::milliseconds(100);

// Both directions between two TCP connections in the calling task: one
// wait over both sockets, then each way moves what it can.
void RelayTcp(const net::ConnPtr& a, net::TcpConn& a_tcp, const net::ConnPtr& b, net::TcpConn& b_tcp, Duration t) {
  Scratch scratch;
  Way ab{.src = a.get(), .dst = b.get(), .in = &a_tcp, .out = &b_tcp};
  Way ba{.src = b.get(), .dst = a.get(), .in = &b_tcp, .out = &a_tcp};
  TimePoint last = Clock::now();
  bool stack_held = true;  // pages beneath this frame may still be resident
  while (!ab.done || !ba.done) {
    bool bytes = false;
    bool changed = Turn(ab, scratch, bytes);
    changed = Turn(ba, scratch, bytes) || changed;
    if (bytes) {
      last = Clock::now();
      stack_held = true;
    }
    if (changed) continue;
    scratch.Release();
    const TimePoint idle_end = last + t;
    const TimePoint release_at = stack_held ? Clock::now() + kStackReleaseIdle : idle_end;
    const bool release = release_at < idle_end;
    auto err = net::TcpConn::WaitEither(a_tcp, Events(ab, ba), b_tcp, Events(ba, ab), release ? release_at : idle_end);
    if (!err) continue;
    if (release && err.Timeout()) {
      ReleaseStackBelow();
      stack_held = false;
      continue;
    }
    // Idle for t (or the wait failed): the first way still open ends with
    // it, the other then finds its connections closed.
    Way& w = !ab.done ? ab : ba;
    const bool reading = w.Reading();
    w.Fail(err.Timeout() ? (reading ? w.in : w.out)->OpErr(reading ? "read" : "write", err) : err, reading);
  }
}

void CopyLoopTimeout(net::ConnPtr a, net::ConnPtr b, Duration t) {
  auto* a_tcp = net::PlainTcp(a.get());
  auto* b_tcp = net::PlainTcp(b.get());
  if (a_tcp && b_tcp) {
    RelayTcp(a, *a_tcp, b, *b_tcp, t);
    return;
  }
  // A relay mostly waits, often for long: the stack its connection's
  // negotiation and dial went through is not needed again.
  ReleaseStackBelow();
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
        (void)relay->a.Close();
        (void)relay->b.Close();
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
