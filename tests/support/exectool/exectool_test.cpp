/*
 * Writes a small script to disk as a tool and checks where it lands, its permissions and that it
 * runs. A relative name goes into the exectool folder under APPDATA, so tests using one set that
 * variable first.
 */
#include "support/exectool/exectool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fixtures/temp_dir.h"

namespace qv::exectool {
namespace {

// Prints its arguments joined by spaces, which shows what Command passed on.
constexpr std::string_view kScript = "#!/bin/sh\necho \"$@\"\n";

TEST(ExecTool, RelativeNameGoesUnderAppDataAndRuns) {
  fixtures::TempDir tmp;
  ::setenv("APPDATA", tmp.path().c_str(), 1);
  auto exec = New(kScript, "pac-cmd");
  ASSERT_TRUE(exec) << exec.error().Text();
  EXPECT_EQ(exec->Filename, tmp.File("exectool/pac-cmd.exe"));
  struct stat st {};
  ASSERT_EQ(::stat(exec->Filename.c_str(), &st), 0);
  // 07777 also covers the set-id and sticky bits, so these must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  ASSERT_EQ(::stat(tmp.File("exectool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(exec->Command("on", "http://localhost:1/x y").Output(), "on http://localhost:1/x y\n");
}

TEST(ExecTool, AbsoluteNameIsUsedAsItIs) {
  fixtures::TempDir tmp;
  auto exec = New(kScript, tmp.File("tool"));
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->Filename, tmp.File("tool.exe"));
}

TEST(ExecTool, UnusableAppDataFails) {
  fixtures::TempDir tmp;
  // A plain file stands where a folder is needed, so creating exectool below it fails whatever the
  // user's rights.
  std::string file = tmp.Write("file", "");
  ::setenv("APPDATA", file.c_str(), 1);
  auto exec = New(kScript, "pac-cmd");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text().rfind("Unable to make folder " + file + "/exectool: ", 0), 0u) << exec.error().Text();
}

}  // namespace
}  // namespace qv::exectool
