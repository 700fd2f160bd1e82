// test-labels: unit tsan
#include "common/event/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "fixtures/recorder.h"

namespace qv::event {
namespace {

using namespace std::chrono_literals;
using fixtures::Recorder;

std::shared_ptr<Event> Ev(EventType typ, int arg) { return std::make_shared<Event>(Event{typ, arg}); }

// Adapts a callback taking an int to the std::any that events carry. The cast throws
// std::bad_any_cast if an event holds another type, so events for these listeners should be made
// with Ev().
std::shared_ptr<EventListener> Listener(EventType typ, ListenerMode mode, std::function<void(int)> fn) {
  return std::make_shared<EventListener>(
      EventListener{typ, [fn](const std::any& arg) { fn(std::any_cast<int>(arg)); }, mode});
}

TEST(EventLoop, ServesListenersInRegistrationOrder) {
  auto loop = NewEventLoop();
  // Captured by reference in the sync listeners, so the test waits for all five entries before it
  // returns.
  Recorder<std::string> rec;
  loop->Listen(Listener(1, ModeSync, [&](int v) { rec.Add("A" + std::to_string(v)); }));
  loop->Listen(Listener(1, ModeSync, [&](int v) { rec.Add("B" + std::to_string(v)); }));
  loop->Listen(Listener(2, ModeSync, [&](int v) { rec.Add("C" + std::to_string(v)); }));
  loop->NewEvent(Ev(1, 1));
  loop->NewEvent(Ev(2, 2));
  loop->NewEvent(Ev(1, 3));
  ASSERT_TRUE(rec.WaitFor(5));
  EXPECT_EQ(rec.Values(), (std::vector<std::string>{"A1", "B1", "C2", "A3", "B3"}));
}

TEST(EventLoop, StartsEveryAsyncListenerForEveryEvent) {
  auto loop = NewEventLoop();
  // Async listeners run as tasks of their own and may outlast the test body, so they share
  // ownership of the recorder instead of referring to a local.
  auto rec = std::make_shared<Recorder<std::string>>();
  loop->Listen(Listener(0, ModeAsync, [rec](int v) { rec->Add("A" + std::to_string(v)); }));
  loop->Listen(Listener(0, ModeAsync, [rec](int v) { rec->Add("B" + std::to_string(v)); }));
  for (int i = 0; i < 3; ++i) loop->NewEvent(Ev(0, i));
  ASSERT_TRUE(rec->WaitFor(6));
  auto got = rec->Values();
  // Tasks may finish in any order; sorting leaves only the question whether each listener ran once
  // for each event.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A0", "A1", "A2", "B0", "B1", "B2"}));
}

TEST(EventLoop, DropsEventsThatNoListenerWaitsFor) {
  auto loop = NewEventLoop();
  Recorder<int> rec;
  loop->NewEvent(Ev(7, 1));  // returns although nobody listens
  loop->Listen(Listener(7, ModeSync, [&](int v) { rec.Add(v); }));
  loop->NewEvent(Ev(7, 2));
  // The offset of 100 tells the two listeners apart: event 3 is recorded as 103. Event 1 was sent
  // before anyone listened and must not be replayed to a later listener.
  loop->Listen(Listener(8, ModeSync, [&](int v) { rec.Add(100 + v); }));
  loop->NewEvent(Ev(8, 3));
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Values(), (std::vector<int>{2, 103}));
}

TEST(EventLoop, NeverCallsListenersOfUnknownModes) {
  auto loop = NewEventLoop();
  auto rec = std::make_shared<Recorder<std::string>>();
  // None of these values is ModeSync or ModeAsync. The listeners are accepted all the same but
  // must never be called.
  for (ListenerMode mode : {0, 3, -1}) {
    loop->Listen(Listener(1, mode, [rec, mode](int) { rec->Add("mode " + std::to_string(mode)); }));
  }
  loop->Listen(Listener(1, ModeSync, [rec](int) { rec->Add("sync"); }));
  loop->NewEvent(Ev(1, 0));
  loop->NewEvent(Ev(1, 0));
  ASSERT_TRUE(rec->WaitFor(2));
  // Give a wrongly started task time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->Values(), (std::vector<std::string>{"sync", "sync"}));
}

TEST(EventLoop, SyncListenerHoldsUpEverySender) {
  auto loop = NewEventLoop();
  Latch release, entered;
  loop->Listen(Listener(1, ModeSync, [&](int v) {
    // Only the first event blocks. The wait is capped at 10 s so that a failing test ends instead
    // of hanging.
    if (v == 1) {
      entered.Close();
      release.WaitFor(10s);
    }
  }));
  Latch first_sent, second_sent;
  std::thread a([&] {
    loop->NewEvent(Ev(1, 1));
    first_sent.Close();
  });
  // Sending the second event before the listener has been entered would prove nothing, so wait
  // until the loop is certainly busy.
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread b([&] {
    loop->NewEvent(Ev(1, 2));
    second_sent.Close();
  });
  // Registering a listener also has to get through once the loop is free again; if it didn't, the
  // join below would hang.
  std::thread c([&] { loop->Listen(Listener(2, ModeSync, [](int) {})); });
  EXPECT_TRUE(first_sent.WaitFor(10s));  // taken before the listener ran
  // The loop is still inside the listener, so the second sender can't hand over its event and
  // NewEvent() doesn't return.
  EXPECT_FALSE(second_sent.WaitFor(100ms));
  release.Close();
  EXPECT_TRUE(second_sent.WaitFor(10s));
  a.join();
  b.join();
  c.join();
}

TEST(OrderedListener, ReactsInTheOrderOfDispatchUnderBursts) {
  auto loop = NewEventLoop();
  auto worker = std::make_shared<OrderedWorker>("ordered-test");
  Recorder<int> dispatched;
  auto reacted = std::make_shared<Recorder<int>>();
  // A sync listener sees the loop's own order; the ordered one must match it.
  loop->Listen(Listener(3, ModeSync, [&](int v) { dispatched.Add(v); }));
  loop->Listen(NewOrderedListener(3, worker, [reacted](const std::any& arg) {
    int v = std::any_cast<int>(arg);
    // Uneven reaction times would reorder one-task-per-event listeners.
    if (v % 7 == 0) std::this_thread::sleep_for(100us);
    reacted->Add(v);
  }));
  // The values s * kEach + i are distinct from 0 to 999; sender 2 with i = 5 sends 505. A lost or
  // doubled event would therefore show in the comparison.
  constexpr int kSenders = 4, kEach = 250;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) loop->NewEvent(Ev(3, s * kEach + i));
    });
  }
  for (auto& t : senders) t.join();
  // Both recorders must be complete before they are compared, since reactions run on the worker
  // and lag behind the loop.
  ASSERT_TRUE(reacted->WaitFor(kSenders * kEach));
  ASSERT_TRUE(dispatched.WaitFor(kSenders * kEach));
  // The order among the four senders differs from run to run, so there is no fixed expected list,
  // only agreement with what the loop dispatched.
  EXPECT_EQ(reacted->Values(), dispatched.Values());
}

TEST(OrderedListener, DoesNotHoldUpSendersWhileAReactionRuns) {
  auto loop = NewEventLoop();
  auto worker = std::make_shared<OrderedWorker>("ordered-test");
  auto release = std::make_shared<Latch>();
  auto reacted = std::make_shared<Recorder<int>>();
  loop->Listen(NewOrderedListener(4, worker, [release, reacted](const std::any& arg) {
    int v = std::any_cast<int>(arg);
    // Holds up the first reaction while the remaining 99 events queue up behind it.
    if (v == 0) release->WaitFor(10s);
    reacted->Add(v);
  }));
  Latch all_sent;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) loop->NewEvent(Ev(4, i));
    all_sent.Close();
  });
  EXPECT_TRUE(all_sent.WaitFor(10s));
  // Nothing may be recorded yet: event 0 is still waiting, and no later reaction may overtake it.
  EXPECT_EQ(reacted->Size(), 0u);
  release->Close();
  ASSERT_TRUE(reacted->WaitFor(100));
  std::vector<int> want(100);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(reacted->Values(), want);
  sender.join();
}

TEST(OrderedWorker, FinishesPostedWorkAfterItsOwnerIsGone) {
  auto rec = std::make_shared<Recorder<int>>();
  {
    // The worker is destroyed at the end of this block, most likely with work still queued because
    // each item sleeps first. The items share ownership of the recorder, so they can run after
    // that.
    OrderedWorker worker("ordered-test");
    for (int i = 0; i < 3; ++i) {
      worker.Post([rec, i] {
        std::this_thread::sleep_for(1ms);
        rec->Add(i);
      });
    }
  }
  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_EQ(rec->Values(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace qv::event
