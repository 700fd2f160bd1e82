#include "common/utils/io/byte_pipe.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace qv::io {

namespace {

using Chunk = std::vector<uint8_t>;

// One direction of a pair: the chunks written and not yet read, oldest first.
class Direction {
 public:
  explicit Direction(int64_t limit) : limit_(limit) {}

  net::IoResult Write(std::span<const uint8_t> data) {
    Chunk chunk(data.begin(), data.end());
    std::unique_lock lk(mu_);
    bool logged = false;
    for (;;) {
      if (closed_) return {0, OpError("write", "", "", SysError(EPIPE))};
      if (Passed(write_deadline_)) return {0, ErrTimeout()};
      if (limit_ <= 0 || size_ < limit_) break;
      if (!logged) {
        log::Error("buffer too large", {{"bytes count", size_}});
        logged = true;
      }
      Wait(lk, room_, write_deadline_);
    }
    size_ += static_cast<int64_t>(chunk.size());
    pending_.push_back(std::move(chunk));
    data_.notify_one();
    return {data.size(), {}};
  }

  net::IoResult Read(std::span<uint8_t> buf) {
    std::unique_lock lk(mu_);
    if (rest_off_ < rest_.size()) return TakeRest(buf);
    for (;;) {
      if (Passed(read_deadline_)) return {0, ErrTimeout()};
      if (!pending_.empty()) break;
      if (closed_) return {0, Eof()};
      Wait(lk, data_, read_deadline_);
    }
    rest_ = std::move(pending_.front());
    rest_off_ = 0;
    pending_.pop_front();
    size_ -= static_cast<int64_t>(rest_.size());
    room_.notify_one();
    return TakeRest(buf);
  }

  void SetDeadline(bool read_side, Deadline d) {
    std::lock_guard lk(mu_);
    (read_side ? read_deadline_ : write_deadline_) = d;
    data_.notify_all();
    room_.notify_all();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    data_.notify_all();
    room_.notify_all();
  }

 private:
  static bool Passed(const Deadline& d) { return d && *d <= Clock::now(); }

  static void Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Deadline& d) {
    if (d) {
      cv.wait_until(lk, *d);
    } else {
      cv.wait(lk);
    }
  }

  net::IoResult TakeRest(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), rest_.size() - rest_off_);
    if (n > 0) std::memcpy(buf.data(), rest_.data() + rest_off_, n);
    rest_off_ += n;
    if (rest_off_ == rest_.size()) {
      rest_.clear();
      rest_off_ = 0;
    }
    return {n, {}};
  }

  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable data_, room_;
  std::deque<Chunk> pending_;
  int64_t size_ = 0;
  bool closed_ = false;
  Deadline read_deadline_, write_deadline_;
  // The unread remainder of the chunk the last read took.
  Chunk rest_;
  size_t rest_off_ = 0;
};

class BytePipeConn : public net::Conn {
 public:
  BytePipeConn(std::shared_ptr<Direction> r, std::shared_ptr<Direction> w) : r_(std::move(r)), w_(std::move(w)) {}

  net::IoResult Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  net::IoResult Write(std::span<const uint8_t> buf) override { return w_->Write(buf); }
  Error Close() override {
    r_->Close();
    w_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline d) override {
    r_->SetDeadline(true, d);
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    w_->SetDeadline(false, d);
    return {};
  }

 private:
  std::shared_ptr<Direction> r_, w_;
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> NewBytePipe(int64_t limit) {
  auto ab = std::make_shared<Direction>(limit);
  auto ba = std::make_shared<Direction>(limit);
  return {std::make_shared<BytePipeConn>(ba, ab), std::make_shared<BytePipeConn>(ab, ba)};
}

}  // namespace qv::io
