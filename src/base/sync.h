// Tasks and the small synchronisation primitives the system is built from.
//
// A task is a detached thread started with Spawn. Whatever escapes its
// function is caught and logged; it never takes the process down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
// A deadline: a point of the steady clock, or none (wait for ever).
using Deadline = std::optional<TimePoint>;

inline Deadline After(Duration d) { return Clock::now() + d; }

// Starts fn in a detached thread named name (truncated to 15 bytes for the
// system), with a small stack. False when no thread could be started: fn
// will not run. Work that must be stopped or joined goes to a TaskScope
// (task_scope.h) instead.
//
// A thread whose task ended parks for a while and runs the next task
// started, so short tasks do not each create and end a thread. The task's
// function and what it captured are destroyed before its thread parks; the
// next task gets the thread with its own name and nothing of the task
// before it.
bool Spawn(std::string name, std::function<void()> fn);

// How many threads park for reuse at most, and for how long each.
struct TaskCacheOptions {
  size_t max_idle = 64;
  Duration linger = std::chrono::seconds(2);
};
// Applies to threads parking from now on; parked ones beyond the new
// limits end. Zero linger: no thread parks.
void SetTaskCache(TaskCacheOptions options);

// Gives the pages of the calling task's stack beneath the caller's frame
// back to the system; used again, they come back zero-filled. A task about
// to wait long, such as an idle relay, calls it so that the depth its
// earlier work reached (negotiation, dialing, logging) stops holding
// memory. Does nothing outside tasks started by Spawn.
void ReleaseStackBelow();

// A one-shot signal: closed once, waited on by any number of threads.
class Latch {
 public:
  // Returns true when this call closed it (false if already closed).
  bool Close();
  bool Closed() const;
  // Waits until closed or the deadline passes; true when closed.
  bool Wait(Deadline deadline = std::nullopt) const;
  bool WaitFor(Duration d) const { return Wait(Clock::now() + d); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Counts running work; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  bool Wait(Deadline deadline = std::nullopt) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A cap on work held at once, such as a server's connections: Acquire waits
// while the limit is reached, until Stop.
class Slots {
 public:
  // Zero: no limit.
  explicit Slots(size_t limit = 0) : limit_(limit) {}
  // Applies to later Acquire calls; slots already held stay held.
  void SetLimit(size_t limit);
  // Takes a slot; false, with none taken, once stopped.
  bool Acquire();
  void Release();
  // Wakes every Acquire for good.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_;
  size_t held_ = 0;
  bool stopped_ = false;
};

// A channel. With capacity 0 it is a rendezvous: Send returns only once a
// receiver has taken the value. Close wakes every waiter; Send on a closed
// channel fails, Recv drains what is buffered and then reports closed.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // False when the channel is closed (the value is not delivered) or the
  // deadline passed first.
  bool Send(T v, Deadline deadline = std::nullopt) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || q_.size() < cap_ + waiting_receivers_; };
    if (!WaitUntil(lk, send_cv_, deadline, ready) || closed_) return false;
    uint64_t my = ++sent_;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    if (cap_ > 0) return true;
    // Unbuffered: wait until a receiver took this value.
    taken_cv_.wait(lk, [&] { return taken_ >= my || closed_; });
    return taken_ >= my;
  }

  // Blocks until a value arrives (or the channel closes / the deadline passes).
  std::optional<T> Recv(Deadline deadline = std::nullopt) {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    send_cv_.notify_one();
    bool got = WaitUntil(lk, recv_cv_, deadline, [&] { return !q_.empty() || closed_; });
    --waiting_receivers_;
    if (!got || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    taken_cv_.notify_all();
    send_cv_.notify_one();
    return v;
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    taken_cv_.notify_all();
    send_cv_.notify_one();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    send_cv_.notify_all();
    recv_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  template <class Pred>
  static bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Deadline deadline, Pred pred) {
    if (!deadline) {
      cv.wait(lk, pred);
      return true;
    }
    return cv.wait_until(lk, *deadline, pred);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_, taken_cv_;
  std::deque<T> q_;
  size_t waiting_receivers_ = 0;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace qv
