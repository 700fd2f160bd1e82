/*
 * Runs small scripts and programs and checks their output, their end and what they inherit, then
 * the lookup of the application-data folder and the processor names. A run reports on two levels:
 * the Result fails when the program cannot be started, while a started program's non-zero status
 * or fatal signal is found in exit. Several tests set environment variables of this process, and
 * each sets the ones it depends on.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "fixtures/temp_dir.h"
#include "platform/appdata.h"

namespace qv::platform {
namespace {

Result<RunResult> Sh(const std::string& script, RunOptions options = {}) {
  return platform::Run({"/bin/sh", "-c", script}, options);
}

TEST(PlatformRun, CapturesOutputAndStatus) {
  // Standard error is not captured by default, so only the first echo reaches output.
  auto r = Sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->output, "out\n");
  ASSERT_TRUE(r->exit);
  ASSERT_NE(r->exit.As<ExitError>(), nullptr);
  EXPECT_EQ(r->exit.As<ExitError>()->status(), 3);
  EXPECT_EQ(r->exit.Text(), "exit status 3");

  RunOptions both;
  both.stderr_to = RunOptions::Stderr::kCapture;
  r = Sh("echo out; echo err >&2", both);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_FALSE(r->exit);

  // $$ is the shell's own process number. Death by a signal still counts as a run that started, so
  // the Result holds and exit names the signal.
  r = Sh("kill -KILL $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit.Text(), "signal: killed");
}

TEST(PlatformRun, ArgumentsReachTheProgramUnread) {
  // The single spaces in the result come from echo itself; a shell would have run $(id) and
  // removed the quotes.
  auto r = platform::Run({"/bin/echo", "$(id)", "a;b", "'q'"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "$(id) a;b 'q'\n");
}

TEST(PlatformRun, MissingProgramFailsToStart) {
  auto r = platform::Run({"/nonexistent/prog", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  RunOptions path;
  path.search_path = true;
  EXPECT_TRUE(platform::Run({"echo", "found"}, path));
  EXPECT_FALSE(platform::Run({"echo", "found"}));  // not looked up without search_path
}

// The child sees none of our descriptors, an empty signal mask and default
// dispositions, whatever this process has open, blocked or ignored.
TEST(PlatformRun, ChildStartsClean) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // Above the three standard streams, so the number would show up in the child's listing if it
  // were passed on.
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  auto r = Sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Blk|Ign)' /proc/self/status");
  // Mask, disposition and descriptor are put back before the first assertion that could leave the
  // test.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  ASSERT_TRUE(r);
  // 0-2 and the descriptor ls opens for the listing.
  EXPECT_EQ(r->output.substr(0, r->output.find('\n')), "0 1 2 3 SigBlk:\t0000000000000000");
  size_t ign = r->output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r->output;
  // The mask is 16 hex digits after the 8 characters of the label and its tab. Signal n is bit n -
  // 1, so SIGPIPE, number 13, is bit 12.
  uint64_t ignored = std::stoull(r->output.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->output;
}

TEST(PlatformRun, EnvironmentAndOutputLimit) {
  ::setenv("QV_RUN_TEST", "ours", 1);
  RunOptions o;
  // The first entry replaces the inherited variable of the same name, the second adds a new one.
  o.env = {"QV_RUN_TEST=theirs", "QV_RUN_EXTRA=x"};
  auto r = Sh("echo $QV_RUN_TEST $QV_RUN_EXTRA", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "theirs x\n");

  RunOptions small;
  // Of 100000 bytes the first 10 are kept. The rest is dropped without making the run fail, so
  // exit stays empty.
  small.max_output = 10;
  r = Sh("head -c 100000 /dev/zero | tr '\\0' a", small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "aaaaaaaaaa");
  EXPECT_FALSE(r->exit);
}

TEST(PlatformRun, CommandOutputs) {
  Command ok("/bin/sh", {"-c", "echo a; echo b >&2"});
  EXPECT_EQ(ok.Output(), "a\n");
  auto both = ok.CombinedOutput();
  EXPECT_EQ(both.output, "a\nb\n");
  EXPECT_FALSE(both.err);
  Command bad("/bin/sh", {"-c", "echo why; exit 1"});
  // Output has room for either text or an error, so a failing command's text is lost here;
  // CombinedOutput returns both side by side.
  EXPECT_EQ(bad.Output().error().Text(), "exit status 1");
  auto failed = bad.CombinedOutput();
  EXPECT_EQ(failed.output, "why\n");
  EXPECT_EQ(failed.err.Text(), "exit status 1");
}

TEST(PlatformAppData, FallsBackButNeverToTheWorkingFolder) {
  // APPDATA comes first, then XDG_DATA_HOME, then .local/share under HOME. An empty APPDATA counts
  // as unset, and a relative XDG_DATA_HOME is passed over.
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/a/roaming", "/x/data", "/h", "/a/roaming"},
      {"", "/x/data", "/h", "/x/data"},
      {nullptr, "/x/data", "/h", "/x/data"},
      {"", "relative/data", "/h", "/h/.local/share"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
  };
  for (const auto& c : cases) {
    // A null pointer removes the variable, which is a different case from setting it to an empty
    // string.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("APPDATA", c.appdata);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(AppDataDir(), c.want) << (c.appdata ? c.appdata : "(unset)");
  }
}

TEST(PlatformAppData, ProcessorArchitectureFromEnvironmentElseMachine) {
  ::setenv("PROCESSOR_ARCHITECTURE", "x86", 1);
  ::setenv("PROCESSOR_ARCHITEW6432", "AMD64", 1);
  auto a = GetProcessorArchitecture();
  EXPECT_EQ(a.architecture, "x86");
  EXPECT_EQ(a.architew6432, "AMD64");
  ::unsetenv("PROCESSOR_ARCHITECTURE");
  ::unsetenv("PROCESSOR_ARCHITEW6432");
  a = GetProcessorArchitecture();
#if defined(__x86_64__)
  EXPECT_EQ(a.architecture, "AMD64");
#endif
  EXPECT_EQ(a.architew6432, "");
}

}  // namespace
}  // namespace qv::platform
