/*
 * Counts tunnel traffic in a shared recorder whose two totals a background task sets back to zero
 * on each tick. RateConn feeds the recorder and GetRate reads it; g_mu guards the pointer to it,
 * while the counters are atomics updated outside the lock. A connection keeps the recorder that
 * was current when it was made, even after StartRecorder installs another.
 */
#include "common/socks/rate.h"

#include <mutex>

namespace qv::socks {

namespace {

std::mutex g_mu;
std::shared_ptr<RateRecorder> g_recorder;  // under g_mu

std::shared_ptr<RateRecorder> Current() {
  std::lock_guard lk(g_mu);
  return g_recorder;
}

}  // namespace

std::shared_ptr<RateRecorder> RateRecorder::NewRateRecorder(Duration tick) {
  std::shared_ptr<RateRecorder> r(new RateRecorder());
  // The task holds its own reference, so the recorder lives at least until Stop ends the loop.
  Spawn("rate-recorder", [r, tick] {
    while (!r->exit_.WaitFor(tick)) {
      r->up_.exchange(0, std::memory_order_relaxed);
      r->down_.exchange(0, std::memory_order_relaxed);
    }
  });
  return r;
}

net::IoResult RateConn::Read(std::span<uint8_t> buf) {
  auto res = inner_->Read(buf);
  recorder_->AddDown(static_cast<int64_t>(res.n));
  return res;
}

net::IoResult RateConn::Write(std::span<const uint8_t> buf) {
  // Counted before the write, so a short or failed one still counts in full.
  recorder_->AddUp(static_cast<int64_t>(buf.size()));
  return inner_->Write(buf);
}

void StopRecorder() {
  std::lock_guard lk(g_mu);
  if (g_recorder) g_recorder->Stop();
}

void StartRecorder() {
  auto fresh = RateRecorder::NewRateRecorder();
  std::lock_guard lk(g_mu);
  // Dropping the pointer alone would not end the old recorder's task.
  if (g_recorder) g_recorder->Stop();
  g_recorder = std::move(fresh);
}

net::ConnPtr NewRateConn(net::ConnPtr conn) {
  static std::once_flag started;
  // Concurrent first callers wait here until the recorder is installed, so Current() finds one.
  std::call_once(started, StartRecorder);
  return std::make_shared<RateConn>(std::move(conn), Current());
}

std::pair<int64_t, int64_t> GetRate() {
  auto r = Current();
  return r ? r->GetRate() : std::pair<int64_t, int64_t>{0, 0};
}

}  // namespace qv::socks
