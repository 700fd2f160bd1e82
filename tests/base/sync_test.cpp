// test-labels: unit tsan
#include "base/sync.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// What one task was given; it checks it got exactly that.
struct Payload {
  int id;
  std::string name;
};

// Resident pages of the calling thread's stack.
size_t ResidentStackPages() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(size / page);
  if (mincore(addr, size, pages.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char p : pages) n += p & 1;
  return n;
}

// Makes 64 KiB of stack beneath the caller resident.
__attribute__((noinline)) void TouchDeepStack() {
  volatile char buf[64 * 1024];
  for (size_t i = 0; i < sizeof buf; i += 256) buf[i] = 1;
}

// What ReleaseStackBelow did to a thread's stack, and whether the caller's
// frame and deep calls afterwards were unharmed.
struct StackRelease {
  size_t before = 0, after = 0;
  bool frame_kept = false;
};

StackRelease ReleaseAfterDeepCall() {
  std::array<int, 256> mine;
  for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<int>(i * 7);
  TouchDeepStack();
  StackRelease r;
  r.before = ResidentStackPages();
  ReleaseStackBelow();
  r.after = ResidentStackPages();
  r.frame_kept = true;
  for (size_t i = 0; i < mine.size(); ++i) r.frame_kept = r.frame_kept && mine[i] == static_cast<int>(i * 7);
  TouchDeepStack();
  return r;
}

TEST(TaskStack, ReleaseStackBelowGivesBackDeepPagesOfTasksOnly) {
  StackRelease task;
  Latch ran;
  ASSERT_TRUE(Spawn("stack-release", [&] {
    task = ReleaseAfterDeepCall();
    ran.Close();
  }));
  ASSERT_TRUE(ran.Wait(After(10s)));
  EXPECT_TRUE(task.frame_kept);
  // 16 pages were touched beneath the frame; (nearly) all go.
  EXPECT_LE(task.after + 12, task.before) << task.before << " -> " << task.after;

  // A thread that Spawn did not start is left alone.
  StackRelease other;
  std::thread([&] { other = ReleaseAfterDeepCall(); }).join();
  EXPECT_TRUE(other.frame_kept);
  EXPECT_GE(other.after + 1, other.before);
}

TEST(TaskCache, ReusedThreadsCarryNothingOfTheTaskBefore) {
  // A small cache with a short linger, so tasks land on parked threads, on
  // threads just running out of time and on new ones alike.
  SetTaskCache({.max_idle = 4, .linger = 2ms});
  constexpr int kSpawners = 4, kEach = 150;
  std::mutex mu;
  std::set<int> ran;
  std::set<pthread_t> threads;
  std::vector<std::weak_ptr<Payload>> given;
  std::atomic<int> wrong{0};
  WaitGroup done;
  done.Add(kSpawners * kEach);
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const int id = s * kEach + i;
        auto payload = std::make_shared<Payload>(Payload{id, "t" + std::to_string(id)});
        {
          std::lock_guard lk(mu);
          given.push_back(payload);
        }
        bool started = Spawn(payload->name, [payload, &mu, &ran, &threads, &wrong, &done] {
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          if (payload->name != name) wrong.fetch_add(1);
          {
            std::lock_guard lk(mu);
            if (!ran.insert(payload->id).second) wrong.fetch_add(1);
            threads.insert(pthread_self());
          }
          done.Done();
        });
        if (!started) done.Done();
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(done.Wait(After(10s)));
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran.size(), static_cast<size_t>(kSpawners * kEach));
  // Threads were reused, and none holds what its earlier tasks captured.
  EXPECT_LT(threads.size(), ran.size());
  auto held = [&] {
    size_t n = 0;
    for (auto& w : given) n += !w.expired();
    return n;
  };
  for (int i = 0; i < 500 && held() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held(), 0u);
  SetTaskCache({});
}

}  // namespace
}  // namespace qv
