#include "platform/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "fixtures/recording_opener.h"
#include "fixtures/temp_dir.h"
#include "platform/open.h"
#include "platform/tempdir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsBothStreamsAndTheStatus) {
  auto r = RunProcess({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status, 3);

  auto killed = RunProcess({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, 128 + SIGTERM);
}

TEST(Process, OutputPastTheLimitIsDroppedWithoutBlockingTheChild) {
  // 1 MiB on each stream, far more than a pipe holds.
  auto r = RunProcess({"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"}, 1000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_EQ(r->status, 0);
}

TEST(Process, ArgumentsAreNeverReadByAShell) {
  auto r = RunProcess({"printf", "%s|", "a b", "$(id)", "; echo x", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|; echo x|*|");
}

TEST(Process, AMissingProgramIsAnErrorOfTheStart) {
  auto r = StartProcess({"qv-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "start qv-no-such-program: no such file or directory");
  EXPECT_FALSE(StartProcess({}));
}

TEST(Process, ChildInheritsNoDescriptorAndNoSignalMask) {
  // A descriptor without close-on-exec, as other code may leave one.
  int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::signal(SIGUSR2, SIG_IGN);
  auto r = RunProcess({"sh", "-c", "ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGUSR2, SIG_DFL);
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().Text();
  // ls sees 0, 1, 2 and the folder it reads.
  std::string fds = r->out.substr(0, r->out.find("Sig"));
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << r->out;
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  // The C library's own internal signals may show; SIGUSR2 must not.
  size_t ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGUSR2 - 1)), 0u) << r->out;
}

TEST(OpenURL, HandsTheURLToXdgOpenAsOneArgument) {
  fixtures::RecordingOpener opener;
  std::string url = "http://localhost:1/a b?x=1&y=$(id)";
  ASSERT_FALSE(OpenURL(url));
  ASSERT_TRUE(opener.WaitForCalls(1, 5s));
  EXPECT_EQ(opener.Calls(), (std::vector<std::vector<std::string>>{{url}}));
}

TEST(OpenURL, WithoutAnOpenerTheStartFails) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  fixtures::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  Error err = OpenURL("http://localhost:1/");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err.Text(), "start xdg-open: no such file or directory");
}

TEST(UserTempDir, TmpdirElseAFolderOfOurOwn) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/some/tmp", 1);
  EXPECT_EQ(UserTempDir(), "/some/tmp");
  ::unsetenv("TMPDIR");
  auto dir = UserTempDir();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, "/tmp/quendarvale-" + std::to_string(::getuid()));
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace qv::platform
