/*
 * Tests the guard that lets one instance run per path and hands its URL to later ones. Start takes
 * the lock or returns ErrAnother with the URL that the holder stored through Write. preStart turns
 * that outcome into a decision to go on or end, and opens the stored URL's connect page when
 * another instance is running. The fixture gives each test its own temporary path, and the lock
 * files add a suffix to it.
 */
#include "client/quendarvale/singleapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixtures/files.h"
#include "fixtures/recording_opener.h"
#include "fixtures/temp_dir.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBase = "http://localhost:40123/0123456789abcdefghijklmnopqrstuv/";

class SingleAppTest : public ::testing::Test {
 protected:
  SingleApp Make() {
    auto a = SingleApp::NewSingleApp(path_);
    EXPECT_TRUE(a) << a.error().Text();
    return std::move(*a);
  }
  fixtures::TempDir tmp_{"singleapp"};
  std::string path_ = tmp_.File("quendarvale-release");
};

TEST_F(SingleAppTest, RelativePathRefused) { EXPECT_FALSE(SingleApp::NewSingleApp("quendarvale-release")); }

TEST_F(SingleAppTest, SecondInstanceReadsFirstOnesUrl) {
  SingleApp first = Make();
  auto [url, err] = first.Start();
  EXPECT_EQ(url, "");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(first.Write(kBase));

  for (int i = 0; i < 2; i++) {  // a second and a third start
    SingleApp other = Make();
    auto [u, e] = other.Start();
    EXPECT_TRUE(e.SameAs(ErrAnother())) << e.Text();
    EXPECT_EQ(e.Text(), "Another process running.");
    EXPECT_EQ(u, kBase);
  }

  // Close gives up the lock while first is still in scope, so next can start without waiting for
  // its destructor.
  first.Close();
  SingleApp next = Make();
  EXPECT_FALSE(next.Start().second) << "the released lock is free";
}

TEST_F(SingleAppTest, WriteReplacesWholeFileWithMode0600) {
  SingleApp a = Make();
  // The longer text goes first so that a missing truncation would show: overwriting in place would
  // leave short//localhost:1/a-much-longer-address/.
  ASSERT_FALSE(a.Write("http://localhost:1/a-much-longer-address/"));
  ASSERT_FALSE(a.Write("short"));
  EXPECT_EQ(fixtures::ReadBytes(path_), "short");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleAppTest, WriteDoesNotFollowLink) {
  std::string target = tmp_.Write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  SingleApp a = Make();
  EXPECT_TRUE(a.Write(kBase));
  EXPECT_EQ(fixtures::ReadBytes(target), "keep");
}

// The first instance holds the instance-file lock only for a moment: a
// second one waits for it rather than running without the guard.
TEST_F(SingleAppTest, InstanceFileLockAwaitedUpToTwoSeconds) {
  SingleApp first = Make();
  ASSERT_FALSE(first.Start().second);
  ASSERT_FALSE(first.Write(kBase));
  // The test holds the instance-file lock itself, through its own PidLock on the same path, and
  // lets go after 300 ms, well inside the two-second wait.
  auto rw = platform::PidLock::New(path_ + "-rw-lock");
  ASSERT_TRUE(rw);
  ASSERT_FALSE(rw->TryLock());
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    (void)rw->Unlock();
  });
  SingleApp second = Make();
  auto [u, e] = second.Start();
  release.join();
  EXPECT_TRUE(e.SameAs(ErrAnother())) << e.Text();
  EXPECT_EQ(u, kBase);

  // This time nobody unlocks, so Start gives up with LockedError rather than ErrAnother. The lower
  // bound of 1900 ms leaves some slack for timing.
  ASSERT_FALSE(rw->TryLock());
  auto t0 = std::chrono::steady_clock::now();
  auto [u2, e2] = second.Start();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(e2.Is<platform::LockedError>()) << e2.Text();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SingleAppTest, PreStart) {
  fixtures::RecordingOpener opener;
  // first keeps the process lock to the end of the test, so the later instances are refused.
  SingleApp first = Make();
  EXPECT_TRUE(preStart(first));

  SingleApp empty = Make();
  EXPECT_FALSE(preStart(empty)) << "the first has not written its URL yet: end, open nothing";

  ASSERT_FALSE(first.Write(kBase));
  SingleApp second = Make();
  EXPECT_FALSE(preStart(second));
  ASSERT_TRUE(opener.WaitForCalls(1, 5s));

  // Whatever else the file says is never handed to the opener.
  ASSERT_FALSE(first.Write("file:///etc/passwd"));
  SingleApp third = Make();
  EXPECT_FALSE(preStart(third));
  // An unwanted open can only be noticed by giving it time to happen; the single recorded call
  // must then be the one from second.
  std::this_thread::sleep_for(200ms);
  auto calls = opener.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{std::string(kBase) + "connect"}));
}

TEST_F(SingleAppTest, PreStartGoesOnWhenGuardFails) {
  // A folder in place of the process lock: neither held nor takeable.
  std::filesystem::create_directory(path_ + "-pid-lock");
  SingleApp a = Make();
  EXPECT_TRUE(preStart(a));
}

}  // namespace
}  // namespace qv::quendarvale
