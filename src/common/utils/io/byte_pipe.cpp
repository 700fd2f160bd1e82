#include "common/utils/io/byte_pipe.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/log.h"

namespace qv::io {

namespace {

// A chunk buffer the reader has finished with is kept for the next write
// when it is no larger than this: bulk data then moves without a fresh
// allocation (and fresh pages) per chunk.
constexpr size_t kSpareCapacity = 128 << 10;

// The bytes of one write; its buffer is left uninitialised until filled.
struct Chunk {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0, len = 0;

  void Resize(size_t n) {
    if (n > cap) {
      buf.reset(new uint8_t[n]);
      cap = n;
    }
    len = n;
  }
  std::span<uint8_t> bytes() { return {buf.get(), len}; }
};

}  // namespace

// One direction of a pair: the chunks written and not yet read, oldest first.
class Direction {
 public:
  explicit Direction(int64_t limit) : limit_(limit) {}

  net::IoResult Write(size_t n, const std::function<Error(std::span<uint8_t>)>& fill) {
    Chunk chunk;
    {
      std::lock_guard lk(mu_);
      std::swap(chunk, spare_);
    }
    chunk.Resize(n);
    if (Error e = fill(chunk.bytes())) return {0, e};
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
    size_ += static_cast<int64_t>(n);
    pending_.push_back(std::move(chunk));
    // Woken after the unlock, the reader does not block on the lock at once.
    lk.unlock();
    data_.notify_one();
    return {n, {}};
  }

  // The remainder belongs to the end's one reader, so it is copied out with
  // the lock released and the writer never waits for that copy.
  net::IoResult Read(std::span<uint8_t> buf) {
    if (rest_off_ < rest_.len) return TakeRest(buf);
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (Passed(read_deadline_)) return {0, ErrTimeout()};
        if (!pending_.empty()) break;
        if (closed_) return {0, Eof()};
        Wait(lk, data_, read_deadline_);
      }
      if (rest_.cap <= kSpareCapacity && rest_.cap > spare_.cap) std::swap(spare_, rest_);
      rest_ = std::move(pending_.front());
      rest_off_ = 0;
      pending_.pop_front();
      size_ -= static_cast<int64_t>(rest_.len);
      if (limit_ > 0) room_.notify_one();
    }
    return TakeRest(buf);
  }

  void SetDeadline(bool read_side, Deadline d) {
    std::lock_guard lk(mu_);
    (read_side ? read_deadline_ : write_deadline_) = d;
    data_.notify_all();
    room_.notify_all();
  }

  // discard: drop what is held instead of leaving it for the reader.
  void Close(bool discard) {
    std::deque<Chunk> dropped;
    std::lock_guard lk(mu_);
    closed_ = true;
    if (discard) {
      dropped.swap(pending_);
      size_ = 0;
      spare_ = Chunk();
    }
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
    size_t n = std::min(buf.size(), rest_.len - rest_off_);
    if (n > 0) std::memcpy(buf.data(), rest_.buf.get() + rest_off_, n);
    rest_off_ += n;
    if (rest_off_ == rest_.len) {
      rest_.len = 0;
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
  // The unread remainder of the chunk the last read took (the reader's).
  Chunk rest_;
  size_t rest_off_ = 0;
  Chunk spare_;  // under mu_
};

net::IoResult BytePipeConn::Read(std::span<uint8_t> buf) { return r_->Read(buf); }

net::IoResult BytePipeConn::Write(std::span<const uint8_t> buf) {
  return w_->Write(buf.size(), [&](std::span<uint8_t> dst) {
    if (!buf.empty()) std::memcpy(dst.data(), buf.data(), buf.size());
    return Error();
  });
}

net::IoResult BytePipeConn::WriteFrom(size_t n, const std::function<Error(std::span<uint8_t>)>& fill) {
  return w_->Write(n, fill);
}

Error BytePipeConn::Close() {
  r_->Close(false);
  w_->Close(false);
  return {};
}

void BytePipeConn::Discard() {
  r_->Close(true);
  w_->Close(true);
}

Error BytePipeConn::SetReadDeadline(Deadline d) {
  r_->SetDeadline(true, d);
  return {};
}

Error BytePipeConn::SetWriteDeadline(Deadline d) {
  w_->SetDeadline(false, d);
  return {};
}

std::pair<std::shared_ptr<BytePipeConn>, std::shared_ptr<BytePipeConn>> NewBytePipe(int64_t limit) {
  auto ab = std::make_shared<Direction>(limit);
  auto ba = std::make_shared<Direction>(limit);
  return {std::make_shared<BytePipeConn>(ba, ab), std::make_shared<BytePipeConn>(ab, ba)};
}

}  // namespace qv::io
