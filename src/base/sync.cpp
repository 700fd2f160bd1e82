#include "base/sync.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "base/log.h"

namespace qv {

namespace {

// Enough for a relay or a handler's call chain (parsers, TLS, logging) with
// room to spare; only the pages a task touches become resident.
constexpr size_t kTaskStack = 512 * 1024;

// The usable part of the calling task's stack; empty outside tasks.
thread_local uintptr_t tls_stack_low = 0;
thread_local uintptr_t tls_stack_high = 0;

void NoteStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    tls_stack_low = reinterpret_cast<uintptr_t>(addr);
    tls_stack_high = tls_stack_low + size;
  }
  pthread_attr_destroy(&attr);
}

struct TaskStart {
  std::string name;
  std::function<void()> fn;
};

void RunOne(std::unique_ptr<TaskStart> start) {
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->fn();
  } catch (const std::exception& e) {
    log::Error("task failed", {{"task", start->name}, {"err", std::string(e.what())}});
  } catch (...) {
    log::Error("task failed", {{"task", start->name}});
  }
}

// A thread whose task ended, parked until a new task comes or its time is
// up. The task is handed over under the cache's lock.
struct Parked {
  std::condition_variable cv;
  std::unique_ptr<TaskStart> next;
};

// The idle threads, newest last: a new task takes the newest (its stack is
// warm), the oldest run out of time first.
struct ThreadCache {
  std::mutex mu;
  std::vector<Parked*> idle;
  TaskCacheOptions options;

  // Gives start to an idle thread; false (start kept) when none is idle.
  bool Hand(std::unique_ptr<TaskStart>& start) {
    std::lock_guard lk(mu);
    if (idle.empty()) return false;
    Parked* p = idle.back();
    idle.pop_back();
    p->next = std::move(start);
    p->cv.notify_one();
    return true;
  }

  // Parks the calling thread; its next task, or null when it is to end.
  std::unique_ptr<TaskStart> Park() {
    Parked self;
    const TimePoint parked = Clock::now();
    std::unique_lock lk(mu);
    if (idle.size() >= options.max_idle) return nullptr;
    idle.push_back(&self);
    while (!self.next) {
      const TimePoint until = parked + options.linger;
      if (Clock::now() >= until || idle.size() > options.max_idle) {
        idle.erase(std::find(idle.begin(), idle.end(), &self));
        return nullptr;
      }
      self.cv.wait_until(lk, until);
    }
    return std::move(self.next);
  }
};

ThreadCache& Cache() {
  // Never destroyed: parked threads use it while the process ends.
  static auto* cache = new ThreadCache;
  return *cache;
}

void* RunTasks(void* arg) {
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  NoteStack();
  while (start) {
    RunOne(std::move(start));
    // The task and everything it captured are gone before the thread parks,
    // so a parked thread holds nothing of the task before.
    start = Cache().Park();
  }
  return nullptr;
}

}  // namespace

void SetTaskCache(TaskCacheOptions options) {
  auto& cache = Cache();
  std::lock_guard lk(cache.mu);
  cache.options = options;
  // Parked threads past the new limits end now.
  for (Parked* p : cache.idle) p->cv.notify_one();
}

// Kept off the pages released: this frame and the system call beneath it.
constexpr uintptr_t kStackKeep = 1024;

__attribute__((noinline)) void ReleaseStackBelow() {
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame <= tls_stack_low || frame > tls_stack_high) return;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (tls_stack_low + page - 1) & ~(page - 1);
  const uintptr_t end = (frame - kStackKeep) & ~(page - 1);
  // The raw system call: no sanitizer hook runs on the pages let go.
  if (end > begin) (void)syscall(SYS_madvise, begin, end - begin, MADV_DONTNEED);
}

bool Spawn(std::string name, std::function<void()> fn) {
  auto start = std::make_unique<TaskStart>(TaskStart{std::move(name), std::move(fn)});
  if (Cache().Hand(start)) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunTasks, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Out of threads: run nothing rather than crash; the caller's timers
    // and deadlines treat the work as failed.
    log::Error("cannot start task", {{"task", start->name}, {"errno", rc}});
    return false;
  }
  (void)start.release();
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
