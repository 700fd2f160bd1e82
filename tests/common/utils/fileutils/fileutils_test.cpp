/*
 * Runs PathExists, SetFileHidden and MkdirAll on real files in a temporary folder. It checks both
 * the results and what is left on disk: modes, untouched folders, and the system error code behind
 * each failure.
 */
#include "common/utils/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "fixtures/test_ca.h"

namespace qv::fileutils {
namespace {

namespace fs = std::filesystem;

TEST(FileUtils, PathExistsAndHidden) {
  fixtures::TempDir tmp;
  const fs::path dir = tmp.path();
  std::ofstream(dir / ".file") << "x";
  fs::path missing = dir / "missing";

  EXPECT_EQ(PathExists(dir.string()), true);
  EXPECT_EQ(PathExists((dir / ".file").string()), true);
  EXPECT_EQ(PathExists(missing.string()), false);
  // The explicit length 3 keeps the zero byte; built from the literal alone the string would end
  // at "a". Such a path gives an error, not false.
  EXPECT_FALSE(PathExists(std::string("a\0b", 3)).has_value());

  EXPECT_FALSE(SetFileHidden((dir / ".file").string()));
  Error e = SetFileHidden(missing.string());
  ASSERT_TRUE(e.Is<SysError>());
  EXPECT_EQ(e.As<SysError>()->code(), ENOENT);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(SetFileHidden(std::string("a\0b", 3)).As<SysError>()->code(), EINVAL);
}

TEST(FileUtils, MkdirAllMakesEveryMissingFolderWithItsMode) {
  fixtures::TempDir tmp;
  const fs::path deep = tmp.path() / "a" / "b" / "c";
  // The umask belongs to the whole process, so it is fixed for this call and then put back. With
  // 022, mode 0755 passes unchanged; a umask of 077 would leave 0700.
  const mode_t old = ::umask(022);
  EXPECT_FALSE(MkdirAll(deep.string(), 0755));
  ::umask(old);
  for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755)) << p;
  }
  // Already there: no error, nothing changed.
  fs::permissions(deep, fs::perms(0700));
  EXPECT_FALSE(MkdirAll(deep.string(), 0755));
  EXPECT_EQ(fs::status(deep).permissions(), fs::perms(0700));

  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(MkdirAll((tmp.path() / "file").string(), 0755).As<SysError>()->code(), ENOTDIR);
  EXPECT_EQ(MkdirAll((tmp.path() / "file" / "sub").string(), 0755).As<SysError>()->code(), ENOTDIR);
}

}  // namespace
}  // namespace qv::fileutils
