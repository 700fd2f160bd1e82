// Event loops: one task that hands each event to the listeners of its type.
//
// Sending an event or registering a listener is a rendezvous with the
// loop's task: the call returns once the task has taken it, so a listener
// whose Listen has returned sees every event sent after that. An event of
// a type without listeners is dropped. Listeners are served in the order
// of registration: a ModeSync listener runs inside the loop's task (every
// sender on the loop waits meanwhile, so it must never block, and a
// listener of the backend loop must never take the Backend's lock); a
// ModeAsync listener runs in a new task per event, so reactions to events
// in quick succession may finish in any order; any other mode is stored
// and never called. Listeners are never removed.
//
// For reactions that must take effect in the order of their events, an
// ordered listener (NewOrderedListener) runs inside the loop but only
// queues the event for one OrderedWorker task, which runs the reactions
// one after the other.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv::event {

// The number of an event kind; numbers are per loop.
using EventType = int;

using ListenerMode = int;
inline constexpr ListenerMode ModeSync = 1;
inline constexpr ListenerMode ModeAsync = 2;

struct Event {
  EventType Typ = 0;
  std::any Arg;
};

struct EventListener {
  EventType Typ = 0;
  std::function<void(const std::any&)> Handler;
  ListenerMode Mode = ModeAsync;
};

class EventLoop {
 public:
  // The loop's task ends once the loop is destroyed and its queue is
  // drained; the process-wide loops live until the process ends.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Returns when the loop's task has taken the event. Must not be called
  // from a ModeSync listener of the same loop (it would wait for itself).
  void NewEvent(std::shared_ptr<Event> ev);
  // Returns when the loop's task has stored the listener.
  void Listen(std::shared_ptr<EventListener> listener);

 private:
  friend std::unique_ptr<EventLoop> NewEventLoop();
  struct Shared;
  explicit EventLoop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A new loop with its task already running.
std::unique_ptr<EventLoop> NewEventLoop();

// One task running posted work in the order it was posted.
class OrderedWorker {
 public:
  explicit OrderedWorker(std::string name);
  // Work already posted still runs; then the task ends.
  ~OrderedWorker();
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // Never blocks beyond a short lock of the queue: the queue has no bound.
  // The events fed to it are connection-state changes, a handful per
  // connect or disconnect, so it never grows far.
  void Post(std::function<void()> work);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool closed = false;
  };
  std::shared_ptr<Queue> q_;
};

// A ModeSync listener of typ whose only act inside the loop is to post the
// event's Arg to worker, where handler then runs. Safe inside the loop: it
// takes no lock but the worker queue's, held for one push, never waits for
// the reaction and never touches the Backend's lock, so senders (the
// Backend sends while holding its lock) are held up no longer than by a
// ModeAsync listener's task start.
std::shared_ptr<EventListener> NewOrderedListener(EventType typ, std::shared_ptr<OrderedWorker> worker,
                                                  std::function<void(const std::any&)> handler);

}  // namespace qv::event
