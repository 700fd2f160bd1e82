// test-labels: unit tsan
#include "base/task_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Something a task blocks on until it is closed, like a connection.
struct Gate {
  Latch closed;
  std::atomic<int> closes{0};
  bool Close() {
    closes.fetch_add(1);
    return closed.Close();
  }
};

TEST(TaskScope, CancelClosesWhatIsRegisteredAndRefusesNewTasks) {
  TaskScope scope;
  auto gate = std::make_shared<Gate>();
  auto released = std::make_shared<Gate>();
  auto reg = scope.Track(gate);
  auto gone = scope.Track(released);
  ASSERT_TRUE(reg);
  gone.Release();
  std::atomic<bool> ended{false};
  ASSERT_TRUE(scope.Spawn("blocked", [&] {
    gate->closed.Wait(After(10s));
    ended = true;
  }));
  EXPECT_FALSE(scope.Wait(After(20ms)));

  scope.Cancel();
  scope.Cancel();
  EXPECT_TRUE(scope.Cancelled());
  EXPECT_TRUE(scope.Wait(After(5s)));
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(gate->closes.load(), 1);
  EXPECT_EQ(released->closes.load(), 0);

  // A cancelled scope runs nothing more and closes what comes late at once.
  bool ran = false;
  EXPECT_FALSE(scope.Spawn("late", [&] { ran = true; }));
  EXPECT_FALSE(scope.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
  auto late = std::make_shared<Gate>();
  EXPECT_FALSE(scope.Track(late));
  EXPECT_EQ(late->closes.load(), 1);
}

TEST(TaskScope, DestructorWaitsForTasksAndTheirCaptures) {
  auto gate = std::make_shared<Gate>();
  // Destroyed with the task's function, which must happen before the
  // destructor returns.
  struct Capture {
    std::atomic<bool>* alive;
    ~Capture() {
      std::this_thread::sleep_for(20ms);
      *alive = false;
    }
  };
  std::atomic<bool> finished{false}, capture_alive{true};
  {
    // Outlives the scope, so the gate is still registered when the
    // destructor cancels.
    TaskScope::Registration reg;
    TaskScope scope;
    reg = scope.Track(gate);
    auto capture = std::make_shared<Capture>(&capture_alive);
    ASSERT_TRUE(scope.Spawn("worker", [&finished, gate, capture] {
      gate->closed.Wait(After(10s));
      std::this_thread::sleep_for(30ms);
      finished = true;
    }));
    capture.reset();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(capture_alive.load());
}

TEST(TaskScope, TaskMayWaitForAndDestroyItsOwnScope) {
  // The owner of the scope goes away from inside one of its tasks, the way a
  // handler stops the service it runs under.
  auto owner = std::make_shared<std::unique_ptr<TaskScope>>(std::make_unique<TaskScope>());
  Latch done;
  std::atomic<bool> other_finished{false};
  auto gate = std::make_shared<Gate>();
  auto reg = (*owner)->Track(gate);
  ASSERT_TRUE((*owner)->Spawn("other", [&, gate] {
    gate->closed.Wait(After(10s));
    other_finished = true;
  }));
  ASSERT_TRUE((*owner)->Spawn("stopper", [&, owner] {
    owner->reset();
    done.Close();
  }));
  ASSERT_TRUE(done.Wait(After(5s)));
  // The other task was cancelled and waited for.
  EXPECT_TRUE(other_finished.load());
  reg.Release();

  TaskScope scope;
  bool waited = false;
  EXPECT_TRUE(scope.Run([&] { waited = scope.Wait(After(5s)); }));
  EXPECT_TRUE(waited);
}

TEST(TaskScope, ReleaseNeverRacesCancel) {
  // After Release returns, a close function may use nothing its registrant
  // owned: the owned object is destroyed right after.
  for (int round = 0; round < 50; ++round) {
    TaskScope scope;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto owned = std::make_unique<int>(i);
          auto reg = scope.Register([p = owned.get()] { *p += 1; });
          reg.Release();
          owned.reset();
        }
      });
    }
    scope.Cancel();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace qv
