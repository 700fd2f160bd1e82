/*
 * Covers handing a URL to the desktop's opener and choosing a temporary folder. Both depend on
 * environment variables, so the tests that change one save it first and put it back before they
 * check results.
 */
#include "platform/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixtures/recording_opener.h"
#include "fixtures/temp_dir.h"
#include "platform/tempdir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(OpenURL, HandsTheURLToXdgOpenAsOneArgument) {
  fixtures::RecordingOpener opener;
  // A shell would split this at the space and the ampersand and run $(id). One unchanged argument
  // shows that none is involved.
  std::string url = "http://localhost:1/a b?x=1&y=$(id)";
  ASSERT_FALSE(OpenURL(url));
  ASSERT_TRUE(opener.WaitForCalls(1, 5s));
  EXPECT_EQ(opener.Calls(), (std::vector<std::vector<std::string>>{{url}}));
}

TEST(OpenURL, WithoutAnOpenerTheStartFails) {
  const char* old = std::getenv("PATH");
  // Copied, because the pointer from getenv may not survive the setenv below.
  std::string saved = old ? old : "";
  fixtures::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  Error err = OpenURL("http://localhost:1/");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err.Text(), "fork/exec xdg-open: no such file or directory");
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
  // lstat does not follow links, so a symbolic link at this path would fail the folder check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace qv::platform
