// TaskScope: tasks that can be stopped and waited for.
//
// A service starts its tasks in a scope of its own and registers with it what
// those tasks block on (listeners, connections, anything with a close). Cancel
// closes every registered thing once and lets no new task in; Wait returns
// when the scope's tasks have ended or a deadline passed. So a service can be
// stopped and joined however its tasks are blocked, and an owner that waits
// for its scope knows that no task still uses it.
//
// Spawn (sync.h) stays for work nobody needs to join.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/sync.h"

namespace qv {

class TaskScope {
 public:
  TaskScope();
  // Cancels, then waits for every task without a deadline.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts fn in a task of its own (Spawn's thread, name and error logging)
  // that Wait counts. False when fn will not run: the scope was cancelled, or
  // no thread could be started.
  bool Spawn(std::string name, std::function<void()> fn);
  // Runs fn in the calling thread as a task of the scope, for a caller that
  // serves in its own thread. False, without running fn, once cancelled.
  bool Run(const std::function<void()>& fn);

 private:
  struct State;

 public:
  // What Register returns: while it lives, Cancel calls its close function;
  // once it is destroyed or Release is called, the close function is neither
  // running nor ever called.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Release(); }
    void Release();
    // False when the scope was cancelled already: the close function ran at
    // once and nothing stays registered.
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class TaskScope;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Registers close to be called by Cancel. On a cancelled scope it is called
  // at once. Close functions run under the scope's lock: they must be quick
  // and must not call into the scope (closing a connection or a listener is
  // what they are for).
  [[nodiscard]] Registration Register(std::function<void()> close);
  // Registers a connection, a listener or anything else with a Close() whose
  // result may be dropped (the thing is being given up).
  template <class T>
  [[nodiscard]] Registration Track(std::shared_ptr<T> closable) {
    return Register([c = std::move(closable)] { (void)c->Close(); });
  }

  // Closes what is registered and refuses new tasks; idempotent. It does not
  // wait: tasks end as what they block on closes.
  void Cancel();
  bool Cancelled() const;

  // Waits until every task of the scope has ended, or the deadline passes
  // (false). A task of the scope that waits for it does not wait for itself,
  // so a task may stop and destroy its own owner.
  bool Wait(Deadline deadline = std::nullopt) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv
