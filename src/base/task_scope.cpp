#include "base/task_scope.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace qv {

struct TaskScope::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  int running = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> closers;

  bool Enter() {
    std::lock_guard lk(mu);
    if (cancelled) return false;
    ++running;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu);
    --running;
    // Waiters inside a task wait for a count above zero.
    cv.notify_all();
  }
};

namespace {

// The scopes whose tasks the current thread runs, innermost first, so Wait
// called from inside a task does not count that task.
struct Frame {
  const void* scope;
  Frame* prev;
};
thread_local Frame* tls_frames = nullptr;

int OwnFrames(const void* scope) {
  int n = 0;
  for (Frame* f = tls_frames; f; f = f->prev) n += f->scope == scope;
  return n;
}

// Runs a task body as a member of a scope: the body (and what it captured)
// is gone before the scope hears that the task ended, so a waiter never
// returns while the task's captures are still being destroyed.
template <class Leave>
void RunInScope(const void* scope, std::function<void()>& fn, Leave leave) {
  Frame frame{scope, tls_frames};
  tls_frames = &frame;
  struct Exit {
    std::function<void()>& fn;
    Frame& frame;
    Leave& leave;
    ~Exit() {
      fn = nullptr;
      tls_frames = frame.prev;
      leave();
    }
  } exit{fn, frame, leave};
  fn();
}

}  // namespace

TaskScope::TaskScope() : state_(std::make_shared<State>()) {}

TaskScope::~TaskScope() {
  Cancel();
  Wait();
}

bool TaskScope::Spawn(std::string name, std::function<void()> fn) {
  if (!state_->Enter()) return false;
  bool started = qv::Spawn(std::move(name), [state = state_, fn = std::move(fn)]() mutable {
    RunInScope(state.get(), fn, [&state] { state->Leave(); });
  });
  if (!started) state_->Leave();
  return started;
}

bool TaskScope::Run(const std::function<void()>& fn) {
  // A copy: fn may destroy this scope's owner, and with it this object.
  auto state = state_;
  if (!state->Enter()) return false;
  std::function<void()> body = fn;
  RunInScope(state.get(), body, [&state] { state->Leave(); });
  return true;
}

TaskScope::Registration TaskScope::Register(std::function<void()> close) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = ++state_->next_id;
      state_->closers.emplace(id, std::move(close));
      return Registration(state_, id);
    }
  }
  close();
  return {};
}

void TaskScope::Cancel() {
  std::map<uint64_t, std::function<void()>> closers;
  std::lock_guard lk(state_->mu);
  if (state_->cancelled) return;
  state_->cancelled = true;
  closers.swap(state_->closers);
  // Under the lock, so a Registration released meanwhile waits for its close
  // function to return. The functions are destroyed after the lock is gone.
  for (auto& [id, close] : closers) close();
}

bool TaskScope::Cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

bool TaskScope::Wait(Deadline deadline) const {
  int own = OwnFrames(state_.get());
  std::unique_lock lk(state_->mu);
  auto done = [&] { return state_->running <= own; };
  if (!deadline) {
    state_->cv.wait(lk, done);
    return true;
  }
  return state_->cv.wait_until(lk, *deadline, done);
}

TaskScope::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

TaskScope::Registration& TaskScope::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TaskScope::Registration::Release() {
  if (!state_) return;
  std::function<void()> close;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->closers.find(id_);
    if (it != state_->closers.end()) {
      close = std::move(it->second);
      state_->closers.erase(it);
    }
  }
  state_.reset();
}

}  // namespace qv
