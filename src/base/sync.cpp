#include "base/sync.h"

#include <pthread.h>

#include <exception>
#include <memory>

#include "base/log.h"

namespace qv {

namespace {

constexpr size_t kTaskStack = 512 * 1024;

struct TaskStart {
  std::string name;
  std::function<void()> fn;
};

void* RunTask(void* arg) {
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->fn();
  } catch (const std::exception& e) {
    log::Error("task failed", {{"task", start->name}, {"err", std::string(e.what())}});
  } catch (...) {
    log::Error("task failed", {{"task", start->name}});
  }
  return nullptr;
}

}  // namespace

bool Spawn(std::string name, std::function<void()> fn) {
  auto* start = new TaskStart{std::move(name), std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunTask, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Out of threads: run nothing rather than crash; the caller's timers
    // and deadlines treat the work as failed.
    log::Error("cannot start task", {{"task", start->name}, {"errno", rc}});
    delete start;
    return false;
  }
  return true;
}

bool Latch::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool Latch::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Latch::Wait(Deadline deadline) const {
  std::unique_lock lk(mu_);
  if (!deadline) {
    cv_.wait(lk, [&] { return closed_; });
    return true;
  }
  return cv_.wait_until(lk, *deadline, [&] { return closed_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

bool WaitGroup::Wait(Deadline deadline) const {
  std::unique_lock lk(mu_);
  if (!deadline) {
    cv_.wait(lk, [&] { return count_ <= 0; });
    return true;
  }
  return cv_.wait_until(lk, *deadline, [&] { return count_ <= 0; });
}

void Slots::SetLimit(size_t limit) {
  std::lock_guard lk(mu_);
  limit_ = limit;
  cv_.notify_all();
}

bool Slots::Acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || limit_ == 0 || held_ < limit_; });
  if (stopped_) return false;
  ++held_;
  return true;
}

void Slots::Release() {
  std::lock_guard lk(mu_);
  --held_;
  cv_.notify_one();
}

void Slots::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace qv
