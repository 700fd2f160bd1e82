#include "common/utils/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qv::fileutils {
namespace {

namespace fs = std::filesystem;

TEST(FileUtils, PathExistsAndHidden) {
  fs::path dir = fs::temp_directory_path() / ("qv-fileutils-" + std::to_string(::getpid()));
  fs::create_directories(dir);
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::fileutils
