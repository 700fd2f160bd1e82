#include "common/utils/fileutils/fileutils.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(PathExists(std::string("a\0b", 3)).has_value());

  EXPECT_FALSE(SetFileHidden((dir / ".file").string()));
  Error e = SetFileHidden(missing.string());
  ASSERT_TRUE(e.Is<SysError>());
  EXPECT_EQ(e.As<SysError>()->code(), ENOENT);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(SetFileHidden(std::string("a\0b", 3)).As<SysError>()->code(), EINVAL);
}

}  // namespace
}  // namespace qv::fileutils
