// test-labels: unit tsan
// The binding against the carried tray library, written out and loaded as
// the client does. The binding's state is the process's, so every case that
// runs the loop relies on a process of its own (ctest runs each case in
// one).
#include "support/trayhost/trayhost.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/quendarvale/resources.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tray_library.h"

namespace qv::trayhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> IconFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("systray_temp_icon")) names.push_back(e.path().string());
  }
  return names;
}

class TrayLibraryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", tmp_.path().c_str(), 1);
    ::setenv("APPDATA", tmp_.File("appdata").c_str(), 1);
  }
  std::string Path() const { return tmp_.File("appdata/systray/systrayamd64.dll"); }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  fixtures::TempDir tmp_;
};

TEST_F(TrayLibraryFile, WrittenOnlyWhenTheContentDiffers) {
  ASSERT_FALSE(WriteLibrary());
  const std::string carried = *CarriedLibrary().Read("systrayamd64.dll");
  EXPECT_EQ(fixtures::ReadBytes(Path()), carried);
  EXPECT_EQ(Stat(Path()).st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(tmp_.File("appdata/systray")).st_mode & 0777, 0755u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  EXPECT_EQ(*LibraryPath(), Path());

  // The same bytes: the file another instance may have mapped is left alone.
  ino_t first = Stat(Path()).st_ino;
  ASSERT_FALSE(WriteLibrary());
  EXPECT_EQ(Stat(Path()).st_ino, first);

  // Other bytes of the same length: a new file takes the name, and a
  // reader of the old one still sees the old bytes, never a truncated file.
  std::string other(carried.size(), 'x');
  fixtures::WriteBytes(Path(), other);
  int old_fd = ::open(Path().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ino_t replaced = Stat(Path()).st_ino;
  ASSERT_FALSE(WriteLibrary());
  EXPECT_NE(Stat(Path()).st_ino, replaced);
  EXPECT_EQ(fixtures::ReadBytes(Path()), carried);
  std::string seen(other.size(), '\0');
  EXPECT_EQ(::pread(old_fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_EQ(seen, other);
  ::close(old_fd);
}

TEST_F(TrayLibraryFile, Errors) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want_prefix;
  } cases[] = {
      {"folder in the way",
       [&] {
         fs::create_directories(tmp_.File("appdata"));
         fixtures::WriteBytes(tmp_.File("appdata/systray"), "a file");
       },
       "Unable to create directory " + tmp_.File("appdata/systray") + " to hold systrayamd64.dll: mkdir "},
      {"library path is a folder", [&] { fs::create_directories(Path()); },
       "Unable to save systrayamd64.dll to " + Path() + ": "},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_.File("appdata"));
    c.prepare();
    Error err = WriteLibrary();
    EXPECT_TRUE(err.Text().starts_with(c.want_prefix)) << c.name << ": " << err.Text();
  }
}

TEST_F(TrayLibraryFile, InitEndsTheProcessOnFailure) {
  fs::create_directories(Path());
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "Unable to save systrayamd64.dll to " + Path());
  fs::remove_all(Path());
  Init();
  EXPECT_EQ(fixtures::ReadBytes(Path()), *CarriedLibrary().Read("systrayamd64.dll"));
}

TEST(TrayHostLoad, MissingLibraryFailsRun) {
  fixtures::TempDir tmp;
  ::setenv("APPDATA", tmp.File("appdata").c_str(), 1);
  Error err = trayhost::Run([] { ADD_FAILURE() << "ready without a library"; }, {});
  EXPECT_TRUE(err.Text().starts_with("Failed to load " + tmp.File("appdata/systray/systrayamd64.dll") + ": "))
      << err.Text();
  // The menu calls find no library either; they are skipped.
  auto item = AddMenuItem("Connect", "");
  EXPECT_EQ(item->Id(), 0);
  item->Disable();
  EXPECT_TRUE(item->Disabled());
}

TEST(ClickWait, ClicksReachOnlyAWaitingReader) {
  auto a = std::make_shared<ClickQueue>(), b = std::make_shared<ClickQueue>();
  EXPECT_FALSE(a->Offer()) << "nobody waits: dropped";

  ClickWait wait({a, b});
  std::atomic<int> got{-1};
  std::thread reader([&] { got = static_cast<int>(wait.Wait(After(10s)).value_or(99)); });
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    taken = b->Offer();
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(got, 1);
  EXPECT_FALSE(a->Offer()) << "the reader left: dropped again";
  EXPECT_EQ(wait.Wait(After(10ms)), std::nullopt);

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    wait.Stop();
  });
  EXPECT_EQ(wait.Wait(After(10s)), std::nullopt);
  stopper.join();
  EXPECT_EQ(wait.Wait(), std::nullopt) << "stopped for good";
}

TEST(TrayHost, QuitBeforeRunDoesNothing) {
  Quit();  // not running: the quit flag stays clear for the real one
  fixtures::TrayLoop loop;
  ASSERT_TRUE(loop.WaitReady());
  SetIcon("not an icon");
  std::vector<std::string> before = IconFiles(loop.TempFolder());
  EXPECT_EQ(before.size(), 1u);
  Quit();
  ASSERT_TRUE(loop.WaitEnded());
  EXPECT_TRUE(IconFiles(loop.TempFolder()).empty());
}

TEST(TrayHost, LoopMenuAndQuit) {
  std::atomic<std::thread::id> ready_thread, exit_thread, loop_thread;
  std::atomic<int> exits{0};
  fixtures::TempDir tmp;
  std::filesystem::create_directories(tmp.File("tmp"));
  ::setenv("APPDATA", tmp.File("appdata").c_str(), 1);
  ::setenv("TMPDIR", tmp.File("tmp").c_str(), 1);
  ASSERT_FALSE(WriteLibrary());
  auto lib = platform::NativeLibrary::Open(*LibraryPath());
  ASSERT_TRUE(lib);
  auto click = *(*lib)->Find("qvtray_click");
  auto select = *(*lib)->Find("qvtray_select");

  Latch ready, ended;
  std::shared_ptr<MenuItem> first, second;
  std::thread main_thread([&] {
    loop_thread = std::this_thread::get_id();
    Error err = trayhost::Run(
        [&] {
          ready_thread = std::this_thread::get_id();
          ready.Close();
        },
        [&] {
          exit_thread = std::this_thread::get_id();
          ++exits;
        });
    EXPECT_FALSE(err) << err.Text();
    ended.Close();
  });
  ASSERT_TRUE(ready.WaitFor(10s));
  EXPECT_NE(ready_thread.load(), loop_thread.load()) << "the ready action must not hold the loop";

  first = AddMenuItem("Connect", "tip");
  AddSeparator();
  second = AddMenuItem("Quit", "");
  EXPECT_EQ(first->Id(), 0);
  EXPECT_EQ(second->Id(), 2);

  // A click reaches a reader waiting on the entry's queue; a separator's id
  // or one never handed out changes nothing.
  ClickWait wait({first->ClickedCh, second->ClickedCh});
  std::atomic<int> got{-1};
  std::thread reader([&] { got = static_cast<int>(wait.Wait(After(10s)).value_or(99)); });
  for (int i = 0; i < 1000 && got < 0; ++i) {
    EXPECT_EQ(select.Call(1), 1u);
    EXPECT_EQ(select.Call(77), 1u);
    EXPECT_EQ(click.Call(2), 1u);
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  EXPECT_EQ(got, 1);
  // Nobody waits now: the loop is not held up.
  EXPECT_EQ(click.Call(0), 1u);

  // Three icons, three files, only the user may read them; Quit deletes
  // them and ends the loop once.
  SetIcon("a");
  SetIcon("b");
  SetIcon("c");
  auto files = IconFiles(tmp.File("tmp"));
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::thread other([] { Quit(); });
  Quit();
  other.join();
  ASSERT_TRUE(ended.WaitFor(10s));
  main_thread.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exit_thread.load(), loop_thread.load());
  EXPECT_TRUE(IconFiles(tmp.File("tmp")).empty());
  // An icon change racing the exit leaves no file behind.
  SetIcon("late");
  EXPECT_TRUE(IconFiles(tmp.File("tmp")).empty());
}

TEST(TrayHost, TextsReachTheLibraryAsUtf16) {
  testing::internal::CaptureStderr();
  fixtures::TrayLoop loop;
  ASSERT_TRUE(loop.WaitReady());
  struct Case {
    std::string in, model;
  } cases[] = {
      {"Connect", "Connect"},
      {"连接 🙂", "连接 🙂"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto item = AddMenuItem(c.in, c.in);
    EXPECT_EQ(loop.Entry(item->Id())["title"].as_string(), c.model) << c.in;
    EXPECT_EQ(loop.Entry(item->Id())["tooltip"].as_string(), c.model) << c.in;
  }

  // A NUL cannot pass: logged, and the library keeps what it had.
  auto item = AddMenuItem("Settings", "");
  item->SetTitle(std::string("Set\0tings", 9));
  item->SetTooltip(std::string("a\0b", 3));
  SetTooltip("quendarvale");
  SetTooltip(std::string("x\0y", 3));
  EXPECT_EQ(loop.Entry(item->Id())["title"].as_string(), "Settings");
  EXPECT_EQ(loop.Model()["tooltip"].as_string(), "quendarvale");

  // The flags travel with the whole entry (once it holds texts that can
  // pass again); Hide and Show.
  item->SetTitle("Settings");
  item->SetTooltip("");
  item->Disable();
  item->Check();
  EXPECT_TRUE(item->Disabled());
  EXPECT_TRUE(item->Checked());
  EXPECT_EQ(loop.Entry(item->Id())["disabled"].as_bool(), true);
  EXPECT_EQ(loop.Entry(item->Id())["checked"].as_bool(), true);
  item->Hide();
  EXPECT_EQ(loop.Entry(item->Id())["hidden"].as_bool(), true);
  EXPECT_FALSE(loop.Click(item->Id())) << "a hidden entry cannot be picked";
  item->Show();
  item->Enable();
  item->Uncheck();
  auto shown = loop.Entry(item->Id());
  EXPECT_EQ(shown["hidden"].as_bool(), false);
  EXPECT_EQ(shown["disabled"].as_bool(), false);
  EXPECT_EQ(shown["checked"].as_bool(), false);
  EXPECT_EQ(shown["title"].as_string(), "Settings");

  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to convert title to string pointer: invalid argument"), std::string::npos) << err;
  EXPECT_NE(err.find("Unable to convert tooltip to string pointer: invalid argument"), std::string::npos) << err;
}

// An icon that cannot be written out is logged with the reason and not
// shown; the file still goes at Quit.
TEST(TrayHost, IconWriteFailure) {
  fixtures::TrayLoop loop;
  ASSERT_TRUE(loop.WaitReady());
  const std::string icon = *quendarvale::GetRes("icons/stopped/24.ico");
  SetIcon(icon);
  ASSERT_EQ(loop.Icon(), icon);

  // Files of this process may not grow past half an icon for a moment
  // (the captured standard error is one of them, and stays below that).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit tiny = old;
  tiny.rlim_cur = 4096;
  ASSERT_GT(icon.size(), tiny.rlim_cur);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  SetIcon(*quendarvale::GetRes("icons/connected/24.ico"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::string err = testing::internal::GetCapturedStderr();
  ::signal(SIGXFSZ, old_handler);

  EXPECT_NE(err.find("Unable to write icon to temp file " + loop.TempFolder() + "/systray_temp_icon"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": file too large"), std::string::npos) << err;
  EXPECT_EQ(loop.Icon(), icon) << "the library was not called";
  EXPECT_EQ(IconFiles(loop.TempFolder()).size(), 2u);
  Quit();
  ASSERT_TRUE(loop.WaitEnded());
  EXPECT_TRUE(IconFiles(loop.TempFolder()).empty());
}

TEST(TrayHost, EndOfTheSessionEndsRun) {
  fixtures::TrayLoop loop;
  ASSERT_TRUE(loop.WaitReady());
  loop.End();
  ASSERT_TRUE(loop.WaitEnded());
  EXPECT_FALSE(loop.RunError());
  EXPECT_EQ(loop.Model()["loop"].as_string(), "ended");
}

}  // namespace
}  // namespace qv::trayhost

namespace qv::trayhost {
namespace {

// A whole program that loaded the library is driven through the control
// file and shows its model in the state file beside it.
TEST(TrayHost, ControlFile) {
  fixtures::TempDir tmp;
  std::filesystem::create_directories(tmp.File("tmp"));
  ::setenv("APPDATA", tmp.File("appdata").c_str(), 1);
  ::setenv("TMPDIR", tmp.File("tmp").c_str(), 1);
  const std::string control = tmp.Write("control", "click 0\nend\n");  // an earlier run's lines
  ::setenv("QV_SYSTRAY_CONTROL", control.c_str(), 1);
  ASSERT_FALSE(WriteLibrary());
  auto append = [&](std::string_view line) {
    std::ofstream(control, std::ios::app) << line;
  };
  auto state = [&] { return fixtures::ReadBytes(control + ".state"); };

  Latch ready, ended;
  std::thread main_thread([&] {
    Error err = trayhost::Run([&] { ready.Close(); }, {});
    EXPECT_FALSE(err) << err.Text();
    ended.Close();
  });
  ASSERT_TRUE(ready.WaitFor(10s));
  auto item = AddMenuItem("Connect", "");
  EXPECT_NE(state().find("\"title\":\"Connect\""), std::string::npos) << state();
  EXPECT_FALSE(ended.WaitFor(100ms)) << "old lines are not commands";

  ClickWait wait({item->ClickedCh});
  std::atomic<int> got{-1};
  std::thread reader([&] { got = static_cast<int>(wait.Wait(After(10s)).value_or(99)); });
  append("bad line\nclick");  // a line is read once it is complete
  for (int i = 0; i < 200 && got < 0; ++i) {
    append(" 0\nclick");
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  EXPECT_EQ(got, 0);
  append(" 0\nend\n");
  ASSERT_TRUE(ended.WaitFor(10s));
  main_thread.join();
  EXPECT_NE(state().find("\"loop\":\"ended\""), std::string::npos) << state();
  ::unsetenv("QV_SYSTRAY_CONTROL");
}

}  // namespace
}  // namespace qv::trayhost
