/*
 * Runs two kinds of background task, the event loop and the ordered worker, each fed by a handle
 * that can be destroyed first: task and handle both hold the shared state through a shared_ptr.
 * The loop takes items from a channel, files listeners by type and looks each event up there. The
 * worker takes functions from a deque guarded by a mutex. NewOrderedListener joins the two with a
 * loop handler that merely posts to a worker.
 */
#include "common/event/event.h"

#include <map>
#include <variant>
#include <vector>

#include "base/sync.h"

namespace qv::event {

// Events and listeners share one unbuffered channel: each send is a
// rendezvous with the loop's task, and when both kinds wait either may be
// taken first, as with two channels.
using Item = std::variant<std::shared_ptr<Event>, std::shared_ptr<EventListener>>;

struct EventLoop::Shared {
  Chan<Item> ch;
};

namespace {

void Run(Chan<Item>& ch) {
  // Owned by this task alone.
  std::map<EventType, std::vector<std::shared_ptr<EventListener>>> ev_map;
  while (auto item = ch.Recv()) {
    if (auto* l = std::get_if<std::shared_ptr<EventListener>>(&*item)) {
      ev_map[(*l)->Typ].push_back(*l);
      continue;
    }
    auto ev = std::get<std::shared_ptr<Event>>(*item);
    // Looked up with find, since operator[] would add an empty entry for each type nobody listens
    // to.
    auto it = ev_map.find(ev->Typ);
    if (it == ev_map.end()) continue;
    for (const auto& l : it->second) {
      if (l->Mode == ModeSync) {
        l->Handler(ev->Arg);
      } else if (l->Mode == ModeAsync) {
        // The task holds its own pointers to listener and event, so both outlive this iteration
        // and even the loop.
        Spawn("event", [l, ev] { l->Handler(ev->Arg); });
      }
    }
  }
}

}  // namespace

std::unique_ptr<EventLoop> NewEventLoop() {
  auto shared = std::make_shared<EventLoop::Shared>();
  Spawn("event-loop", [shared] { Run(shared->ch); });
  return std::unique_ptr<EventLoop>(new EventLoop(shared));
}

EventLoop::~EventLoop() { shared_->ch.Close(); }

void EventLoop::NewEvent(std::shared_ptr<Event> ev) { shared_->ch.Send(std::move(ev)); }

void EventLoop::Listen(std::shared_ptr<EventListener> listener) { shared_->ch.Send(std::move(listener)); }

OrderedWorker::OrderedWorker(std::string name) : q_(std::make_shared<Queue>()) {
  Spawn(std::move(name), [q = q_] {
    std::unique_lock lk(q->mu);
    for (;;) {
      q->cv.wait(lk, [&] { return q->closed || !q->work.empty(); });
      // An empty queue after the wait means closed. If two items are left at closing, both run
      // before this returns.
      if (q->work.empty()) return;
      auto work = std::move(q->work.front());
      q->work.pop_front();
      // Unlocked while the work runs, so posters are not held up and the work may itself call
      // Post.
      lk.unlock();
      work();
      lk.lock();
    }
  });
}

// Does not wait for the task, which keeps the queue alive through its own pointer.
OrderedWorker::~OrderedWorker() {
  std::lock_guard lk(q_->mu);
  q_->closed = true;
  q_->cv.notify_one();
}

void OrderedWorker::Post(std::function<void()> work) {
  std::lock_guard lk(q_->mu);
  q_->work.push_back(std::move(work));
  q_->cv.notify_one();
}

std::shared_ptr<EventListener> NewOrderedListener(EventType typ, std::shared_ptr<OrderedWorker> worker,
                                                  std::function<void(const std::any&)> handler) {
  // Held by pointer so that a post copies a pointer and not the function; arg is copied because
  // the worker may run after the event is gone.
  auto h = std::make_shared<const std::function<void(const std::any&)>>(std::move(handler));
  return std::make_shared<EventListener>(EventListener{
      typ, [worker = std::move(worker), h](const std::any& arg) { worker->Post([h, arg] { (*h)(arg); }); },
      ModeSync});
}

}  // namespace qv::event
