#include "platform/pidlock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixtures/files.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "platform/fs.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

class PlatformPidLock : public ::testing::Test {
 protected:
  fixtures::TempDir tmp_{"pidlock"};
  std::string path_ = tmp_.File("app-pid-lock");
};

TEST_F(PlatformPidLock, RelativePathRefused) {
  auto l = PidLock::New("app-pid-lock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "lock file path must be absolute: app-pid-lock");
}

TEST_F(PlatformPidLock, HeldLockRefusesOthersUntilReleased) {
  auto a = PidLock::New(path_);
  auto b = PidLock::New(path_);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->TryLock());
  EXPECT_EQ(ReadFile(path_), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(a->TryLock()) << "taking a held lock again succeeds";

  Error err = b->TryLock();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<LockedError>());
  EXPECT_TRUE(err.Temporary());
  EXPECT_EQ(err.Text(), "Locked by other process");

  ASSERT_FALSE(a->Unlock());
  EXPECT_FALSE(ReadFile(path_)) << "release removes the file";
  EXPECT_FALSE(b->TryLock());
}

// Whatever a left-behind file says, no flock on it means no owner: a
// process number since reused by a live process, one that has ended, or
// content that is no number at all.
TEST_F(PlatformPidLock, LeftBehindFileTakenOver) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"live pid (reused)", std::to_string(::getppid()) + "\n"},
      {"own pid", std::to_string(::getpid()) + "\n"},
      {"ended pid", std::to_string(child) + "\n"},
      {"garbage", "not a pid\x01\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::WriteBytes(path_, c.content);
    auto l = PidLock::New(path_);
    ASSERT_TRUE(l);
    ASSERT_FALSE(l->TryLock());
    EXPECT_EQ(ReadFile(path_), std::to_string(::getpid()) + "\n");
    ASSERT_FALSE(l->Unlock());
  }
}

// A lock held by another process (flock from a child program) is refused
// even though the file names no process at all.
TEST_F(PlatformPidLock, OtherProcessHoldsLock) {
  fixtures::WriteBytes(path_, "");
  std::string ready = tmp_.File("ready");
  // -o: only flock itself holds the lock, not the command it runs.
  auto p = fixtures::ChildProcess::Start({"flock", "-o", "-x", path_, "sh", "-c", "touch " + ready + "; sleep 30"});
  ASSERT_TRUE(p) << p.error().Text();
  for (int i = 0; i < 500 && !ReadFile(ready); i++) std::this_thread::sleep_for(10ms);
  auto l = PidLock::New(path_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->TryLock().Is<LockedError>());
  (*p)->Kill();
  bool taken = false;
  for (int i = 0; i < 100 && !taken; i++) {
    taken = !l->TryLock();
    if (!taken) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(taken) << "the holder's end frees the lock";
}

TEST_F(PlatformPidLock, LinkNotFollowed) {
  std::string target = tmp_.Write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto l = PidLock::New(path_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->TryLock());
  EXPECT_EQ(ReadFile(target), "keep");
}

}  // namespace
}  // namespace qv::platform
