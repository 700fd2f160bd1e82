/*
 * Checks that the running test binary can name itself: the reported path is absolute, ends in the
 * binary's name and is the same file as /proc/self/exe.
 */
#include "platform/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::platform {
namespace {

TEST(Executable, PathOfThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_TRUE(path->ends_with("/test_platform_executable_test"));
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(OsName(), "linux");
}

}  // namespace
}  // namespace qv::platform
