// Byte counters over all tunnel connections, emptied every tick (1 s): at
// any moment they hold the bytes written and read since the last tick.
// One recorder serves the process; it is made by the first NewRateConn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/net/wrap.h"
#include "base/sync.h"

namespace qv::socks {

class RateRecorder {
 public:
  // Counting starts at once; the tick task runs until Stop.
  static std::shared_ptr<RateRecorder> NewRateRecorder(Duration tick = std::chrono::seconds(1));

  void AddUp(int64_t n) { up_.fetch_add(n, std::memory_order_relaxed); }
  void AddDown(int64_t n) { down_.fetch_add(n, std::memory_order_relaxed); }
  // (up, down).
  std::pair<int64_t, int64_t> GetRate() const {
    return {up_.load(std::memory_order_relaxed), down_.load(std::memory_order_relaxed)};
  }
  void Stop() { exit_.Close(); }

 private:
  RateRecorder() = default;

  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  Latch exit_;
};

// A connection whose Write counts the bytes handed to it as up, and whose
// Read counts the bytes it returned as down. Everything else passes through.
class RateConn : public net::ConnWrapper {
 public:
  RateConn(net::ConnPtr conn, std::shared_ptr<RateRecorder> recorder)
      : ConnWrapper(std::move(conn)), recorder_(std::move(recorder)) {}

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;

 private:
  std::shared_ptr<RateRecorder> recorder_;
};

// Wraps a tunnel's connection, counting into the process-wide recorder; the
// first call in the process starts it.
net::ConnPtr NewRateConn(net::ConnPtr conn);

// Stops the process-wide recorder if there is one, and starts a new one.
void StartRecorder();
void StopRecorder();
// The process-wide (up, down); (0, 0) before the first tunnel.
std::pair<int64_t, int64_t> GetRate();

}  // namespace qv::socks
