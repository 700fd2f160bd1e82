/*
 * Checks a spdlog sink that writes to a file, moves the file aside once it would pass a size
 * limit, and removes old files by count and by age. The tests hand messages straight to the sink
 * and then look at the folder: names, contents and permission bits.
 */
#include "base/log_file.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace qv::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary folder of its own. The log folder inside it does not exist yet, so a
// test that needs files there beforehand creates it first.
class LogFile : public ::testing::Test {
 protected:
  // Calls the sink without a logger around it. The file then holds just the line and a newline,
  // which the byte counts in the tests rely on.
  void Log(spdlog::sinks::sink& s, const std::string& line) {
    s.log(spdlog::details::log_msg("", spdlog::level::info, line));
  }
  // Lists whatever lies beside the live file. The set sorts the names, and since rotated names
  // carry their time, the oldest comes first.
  std::set<std::string> Olds() const {
    std::set<std::string> r;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "app.log") r.insert(n);
    }
    return r;
  }
  // Uses lstat, so a link would show its own mode and not that of its target. If the call fails,
  // the zeroed struct gives mode 0, which matches none of the expected modes.
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Members are initialized in the order of declaration, and each of the next two is built from
  // the one before, so the order must stay.
  fixtures::TempDir tmp_{"logfile"};
  fs::path dir_ = tmp_.path() / "a" / "quendarvale";
  std::string path_ = (dir_ / "app.log").string();
};

// With umask 022, ordinary creation would give 0755 for folders and 0644 for files, so the strict
// modes can only come from the sink. Both missing folder levels are checked, not just the last.
TEST_F(LogFile, FoldersAndFileOnlyForTheUser) {
  ::umask(022);
  auto s = NewRotatingFileSink({.path = path_});
  ASSERT_TRUE(s) << s.error().Text();
  Log(**s, "hello");
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_.parent_path()), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(fixtures::ReadBytes(path_), "hello\n");
}

// An existing log must be continued, not truncated, when a program starts again.
TEST_F(LogFile, AppendsToExistingFile) {
  fs::create_directories(dir_);
  fixtures::WriteBytes(path_, "before\n");
  auto s = NewRotatingFileSink({.path = path_});
  ASSERT_TRUE(s);
  Log(**s, "after");
  EXPECT_EQ(fixtures::ReadBytes(path_), "before\nafter\n");
}

TEST_F(LogFile, RotatesAtLimitKeepingTwoOldFiles) {
  auto s = NewRotatingFileSink({.path = path_, .max_bytes = 20, .max_backups = 2});
  ASSERT_TRUE(s);
  // Each line is 10 bytes: two fit, the third rotates.
  std::vector<std::string> firsts;
  // Eight lines make three rotations: 1000-1001, 1002-1003 and 1004-1005 are moved aside in turn,
  // and 1006-1007 stay in the live file. With two backups allowed, the first pair is gone.
  for (int i = 0; i < 8; i++) {
    Log(**s, "line-" + std::to_string(1000 + i));
    std::this_thread::sleep_for(2ms);  // distinct rotation times
  }
  EXPECT_EQ(fixtures::ReadBytes(path_), "line-1006\nline-1007\n");
  auto olds = Olds();
  ASSERT_EQ(olds.size(), 2u) << "a third rotation removes the oldest old file";
  std::vector<std::string> contents;
  for (const auto& n : olds) {
    EXPECT_TRUE(n.starts_with("app-") && n.ends_with(".log")) << n;
    EXPECT_EQ(Mode(dir_ / n), 0600u);
    contents.push_back(fixtures::ReadBytes(dir_ / n));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"line-1002\nline-1003\n", "line-1004\nline-1005\n"}));
}

// The line needs 17 bytes with its newline and can never fit into 8. The sink must neither split
// it nor keep rotating: it moves the file with "a" aside once and writes the line whole.
TEST_F(LogFile, LongLineGoesWholeIntoAFileOfItsOwn) {
  auto s = NewRotatingFileSink({.path = path_, .max_bytes = 8});
  ASSERT_TRUE(s);
  Log(**s, "a");
  Log(**s, "0123456789abcdef");
  EXPECT_EQ(fixtures::ReadBytes(path_), "0123456789abcdef\n");
  EXPECT_EQ(Olds().size(), 1u);
}

TEST_F(LogFile, OldFilesPastAgeRemoved) {
  fs::create_directories(dir_);
  std::string aged = (dir_ / "app-2020-01-01T00-00-00.000.log").string();
  std::string recent = (dir_ / "app-2020-01-02T00-00-00.000.log").string();
  std::string other = (dir_ / "notes.txt").string();
  for (const auto& p : {aged, recent, other}) fixtures::WriteBytes(p, "x");
  auto now = fs::file_time_type::clock::now();
  // Age goes by the modification time, not by the time in the name. Both names carry old times,
  // yet recent was just written and stays, while aged is 31 days old against a limit of 30.
  fs::last_write_time(aged, now - std::chrono::hours(24 * 31));
  fs::last_write_time(other, now - std::chrono::hours(24 * 31));
  // No line is logged in this test, so the removal must happen while the sink is created.
  auto s = NewRotatingFileSink({.path = path_, .max_bytes = 1000, .max_backups = 2, .max_age = std::chrono::hours(24 * 30)});
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(aged));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other)) << "only the log's own old files are touched";
}

// Following the link would append log lines to a file elsewhere. The sink must fail to open, and
// the target must keep its content.
TEST_F(LogFile, LinkInPlaceOfFileRefused) {
  fs::create_directories(dir_);
  std::string target = tmp_.Write("target", "keep");
  fs::create_symlink(target, path_);
  EXPECT_FALSE(NewRotatingFileSink({.path = path_}));
  EXPECT_EQ(fixtures::ReadBytes(target), "keep");
}

}  // namespace
}  // namespace qv::log
