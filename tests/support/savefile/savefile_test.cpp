#include "support/savefile/savefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/temp_dir.h"

namespace qv::savefile {
namespace {

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class Save : public ::testing::Test {
 protected:
  fixtures::TempDir tmp_;
  std::string path_ = tmp_.File("tool.exe");
};

TEST_F(Save, NewFileGetsDataAndMode) {
  ASSERT_FALSE(savefile::Save(path_, "abc", 0744));
  EXPECT_EQ(fixtures::ReadBytes(path_), "abc");
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0744u);
}

// A file already in place may be running or mapped by another process: an
// equal one is never rewritten, only its mode is put right.
TEST_F(Save, EqualContentIsNotRewrittenButModeIsFixed) {
  ASSERT_FALSE(savefile::Save(path_, "abc", 0744));
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  auto before = Stat(path_);
  ASSERT_FALSE(savefile::Save(path_, "abc", 0744));
  auto after = Stat(path_);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0744u);
}

// Same length, other bytes (and a shorter or longer file): the new content
// arrives as a new file renamed over the old one, so a process that holds
// the old file open keeps reading the old bytes.
TEST_F(Save, DifferentContentReplacesTheFile) {
  for (std::string_view old : {"abd", "ab", "abcd", ""}) {
    fixtures::WriteBytes(path_, old);
    auto before = Stat(path_);
    ASSERT_FALSE(savefile::Save(path_, "abc", 0744));
    EXPECT_EQ(fixtures::ReadBytes(path_), "abc") << old;
    EXPECT_NE(Stat(path_).st_ino, before.st_ino) << old;
  }
  std::string big(200000, 'x');
  fixtures::WriteBytes(path_, big);
  std::string changed = big;
  changed[150000] = 'y';  // past the first read chunk
  ASSERT_FALSE(savefile::Save(path_, changed, 0744));
  EXPECT_EQ(fixtures::ReadBytes(path_), changed);
}

TEST_F(Save, Errors) {
  EXPECT_EQ(savefile::Save(tmp_.File("missing/tool.exe"), "x", 0744).Text().rfind("Unable to write to file at " + tmp_.File("missing/tool.exe") + ": ", 0), 0u);
  std::string blocked = tmp_.Write("file", "x") + "/tool.exe";
  EXPECT_EQ(savefile::Save(blocked, "x", 0744).Text(), "Unexpected error opening " + blocked + ": not a directory");
}

}  // namespace
}  // namespace qv::savefile
