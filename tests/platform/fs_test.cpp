/*
 * Exercises the home folder lookup and whole-file replacement on the real file system. Each test
 * works in a temporary folder of its own and uses ReadFile to see what ReplaceFile left there. An
 * Error is true when something failed, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/test_ca.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFs : public ::testing::Test {
 protected:
  fixtures::TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(PlatformFs, HomeFromEnvironmentElsePasswordDatabase) {
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir(), "/some/home");
  ::unsetenv("HOME");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(HomeDir(), std::string(pw->pw_dir));
}

TEST_F(PlatformFs, ReplaceFile) {
  std::string path = (dir_ / ".store").string();
  ASSERT_FALSE(ReplaceFile(path, "one", 0600));
  EXPECT_EQ(ReadFile(path), "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new file that a crash left behind does not disturb the next write.
  std::ofstream(path + ".new") << "partial";
  EXPECT_EQ(ReadFile(path), "one");
  ASSERT_FALSE(ReplaceFile(path, "two", 0600));
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_FALSE(fs::exists(path + ".new"));

  // The parent folder does not exist, and the system's error number must survive inside the Error.
  Error e = ReplaceFile((dir_ / "no-such-dir" / "f").string(), "x", 0600);
  ASSERT_TRUE(e.Is<SysError>());
  EXPECT_EQ(e.As<SysError>()->code(), ENOENT);
  EXPECT_EQ(ReadFile((dir_ / "missing").string()).error().As<SysError>()->code(), ENOENT);
}

}  // namespace
}  // namespace qv::platform
