// test-labels: unit tsan
// The client's tray against the carried tray library, clicked as a user
// would. Each case runs the library's loop once, in a process of its own
// (ctest runs each case in one).
#include "client/quendarvale/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/quendarvale/frontevent/frontevent.h"
#include "client/quendarvale/resources.h"
#include "fixtures/files.h"
#include "fixtures/tray_library.h"
#include "support/translate/translate.h"

namespace qv::tray {
namespace {

using namespace std::chrono_literals;

// An entry's id is its position in the menu, counted from 0. Separators take ids too (2 and 4), so
// the entries a user can click are 0, 1, 3 and 5.
constexpr int kConnect = 0, kDisconnect = 1, kSettings = 3, kQuit = 5;

std::string Asset(std::string_view path) { return *quendarvale::GetRes(path); }

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop has to be ready before a case builds its tray. The message source set next reads
    // the translation tables embedded in the client, which SetLocale needs.
    ASSERT_TRUE(loop_.WaitReady());
    translate::SetMessagesFunc([](std::string_view name) { return quendarvale::GetRes("locale/" + std::string(name)); });
  }

  // The menu task may not be waiting yet: clicks it misses are dropped, so
  // click until one arrives.
  template <class Arrived>
  bool ClickUntil(int id, Arrived arrived) {
    // Click returning false means the entry cannot be picked at all, so trying again is pointless.
    // The pause between clicks comes from `arrived`: with a 50ms receive, 200 tries give up after
    // about 10 seconds.
    for (int i = 0; i < 200; ++i) {
      if (!loop_.Click(id)) return false;
      if (arrived()) return true;
    }
    return false;
  }

  bool Disabled(int id) { return loop_.Entry(id)["disabled"].as_bool(); }

  fixtures::TrayLoop loop_;
  const std::string connected_ = Asset("icons/connected/24.ico");
  const std::string stopped_ = Asset("icons/stopped/24.ico");
};

TEST_F(Tray, MenuIdsTitlesAndTooltip) {
  TrayGUI tray(connected_, stopped_);
  tray.InitMenu();
  auto model = loop_.Model();
  std::vector<std::pair<int, bool>> menu;  // id, separator
  for (const auto& e : model["menu"].as_array()) {
    menu.emplace_back(e.at("id").to_number<int>(), e.at("separator").as_bool());
    // No language applied yet: empty texts.
    EXPECT_EQ(e.at("title").as_string(), "");
  }
  EXPECT_EQ(menu, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, true}, {3, false}, {4, true}, {5, false}}));
  EXPECT_EQ(model["tooltip"].as_string(), "");
  // InitMenu used the ids 0 to 5, so the next free one is 6. This also shows that it added nothing
  // beyond the six entries listed above.
  EXPECT_EQ(trayhost::AddMenuItem("later", "")->Id(), 6);

  struct Case {
    const char* locale;
    std::vector<std::string> titles;
  } cases[] = {
      {"zh_CN", {"连接", "断开", "设置", "退出"}},
      {"en_US", {"Connect", "Disconnect", "Settings", "Quit"}},
  };
  for (const auto& c : cases) {
    // SetLocale returns an error, so false means success. Changing the language does not retitle
    // the menu by itself here; ReloadTitle does. One tray goes through both languages, so the
    // second round shows that old titles are replaced.
    ASSERT_FALSE(translate::SetLocale(c.locale));
    tray.ReloadTitle();
    int ids[] = {kConnect, kDisconnect, kSettings, kQuit};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loop_.Entry(ids[i])["title"].as_string(), c.titles[i]) << c.locale;
    EXPECT_EQ(loop_.Model()["tooltip"].as_string(), "quendarvale") << c.locale;
  }
}

TEST_F(Tray, Looks) {
  TrayGUI tray(connected_, stopped_);
  tray.InitMenu();
  tray.Start();
  // The steps run in order on one tray, and each starts from the look before it. Connecting
  // appears twice because it leaves the icon alone: stopped after Start, connected after
  // Connected.
  struct Step {
    const char* name;
    void (TrayGUI::*look)();
    bool connect_disabled, disconnect_disabled;
    const std::string* icon;
  } steps[] = {
      {"Connecting", &TrayGUI::Connecting, true, false, &stopped_},
      {"Connected", &TrayGUI::Connected, true, false, &connected_},
      {"Connecting after Connected", &TrayGUI::Connecting, true, false, &connected_},
      {"Stopped", &TrayGUI::Stopped, false, true, &stopped_},
  };
  EXPECT_FALSE(Disabled(kConnect));
  EXPECT_TRUE(Disabled(kDisconnect));
  EXPECT_EQ(loop_.Icon(), stopped_) << "Start shows the stopped look";
  for (const auto& s : steps) {
    (tray.*s.look)();
    EXPECT_EQ(Disabled(kConnect), s.connect_disabled) << s.name;
    EXPECT_EQ(Disabled(kDisconnect), s.disconnect_disabled) << s.name;
    EXPECT_EQ(loop_.Icon(), *s.icon) << s.name;
  }
  // No look touches these two entries, so settings and quit can be picked in every state.
  EXPECT_FALSE(Disabled(kSettings));
  EXPECT_FALSE(Disabled(kQuit));
}

TEST_F(Tray, ClicksBecomeGuiEvents) {
  Chan<event::EventType> events(16);
  // Each listener sends its own event type, so the value received tells which listener ran, not
  // just that some click got through.
  frontevent::ListenOn_GUI_CLICK_SETTINGS([&] { events.Send(frontevent::GUI_CLICK_SETTINGS); });
  frontevent::ListenOn_GUI_CLICK_QUIT([&] { events.Send(frontevent::GUI_CLICK_QUIT); });
  frontevent::ListenOn_GUI_CLICK_CONNECT([&] { events.Send(frontevent::GUI_CLICK_CONNECT); });
  frontevent::ListenOn_GUI_CLICK_DISCONNECT([&] { events.Send(frontevent::GUI_CLICK_DISCONNECT); });
  auto next = [&] { return events.Recv(After(50ms)); };

  // Without a third argument, clicks go out as front events to the listeners above. The next case
  // passes a callback and gets them directly.
  TrayGUI tray(connected_, stopped_);
  tray.InitMenu();
  tray.Start();
  std::optional<event::EventType> got;
  auto arrived = [&] { return (got = next()).has_value(); };

  ASSERT_TRUE(ClickUntil(kSettings, arrived));
  EXPECT_EQ(got, frontevent::GUI_CLICK_SETTINGS);
  ASSERT_TRUE(ClickUntil(kConnect, arrived));
  EXPECT_EQ(got, frontevent::GUI_CLICK_CONNECT);
  // Start left disconnect disabled, so the disconnect click below needs this look first. It also
  // disables connect, which the next line relies on.
  tray.Connected();
  EXPECT_FALSE(loop_.Click(kConnect)) << "a disabled entry cannot be picked";
  ASSERT_TRUE(ClickUntil(kDisconnect, arrived));
  EXPECT_EQ(got, frontevent::GUI_CLICK_DISCONNECT);
  ASSERT_TRUE(ClickUntil(kQuit, arrived));
  EXPECT_EQ(got, frontevent::GUI_CLICK_QUIT);

  // The quit click ended the menu task: later clicks are dropped.
  for (int id : {kSettings, kDisconnect, kQuit}) EXPECT_TRUE(loop_.Click(id));
  // The loop accepts those clicks because the entries are enabled, but nothing takes them any
  // further. Connect is left out, since it is disabled and its click would return false.
  EXPECT_EQ(events.Recv(After(200ms)), std::nullopt);
}

TEST_F(Tray, ClickWhileHandingOverIsDropped) {
  // These are declared before the tray because its menu task uses them from the callback. They
  // must still exist while the tray's destructor joins that task.
  Latch entered, release;
  std::mutex mu;
  std::vector<event::EventType> sent;
  TrayGUI tray(connected_, stopped_, [&](event::EventType typ) {
    {
      // The lock is dropped before the callback waits on `release`; otherwise count() would block
      // for as long as the menu task is held.
      std::lock_guard lk(mu);
      sent.push_back(typ);
    }
    entered.Close();
    // Only the first call really waits here. By the quit click `release` is already closed, so
    // that call passes straight through.
    release.WaitFor(10s);
  });
  tray.InitMenu();
  tray.Start();
  auto count = [&] {
    std::lock_guard lk(mu);
    return sent.size();
  };

  ASSERT_TRUE(ClickUntil(kSettings, [&] { return entered.WaitFor(20ms); }));
  // The menu task is busy handing the settings click over.
  EXPECT_TRUE(loop_.Click(kConnect)) << "the loop is not held up";
  release.Close();
  // Had the connect click been kept, it would come before this one.
  ASSERT_TRUE(ClickUntil(kQuit, [&] {
    // Any second event ends this wait, not only quit. A kept connect click would thus be in `sent`
    // as the second entry and fail the comparison below.
    for (int i = 0; i < 20 && count() < 2; ++i) std::this_thread::sleep_for(1ms);
    return count() >= 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(sent, (std::vector<event::EventType>{frontevent::GUI_CLICK_SETTINGS, frontevent::GUI_CLICK_QUIT}));
}

TEST_F(Tray, QuitDeletesTheIconFiles) {
  auto icon_files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(loop_.TempFolder())) {
      n += e.path().filename().string().starts_with("systray_temp_icon");
    }
    return n;
  };
  {
    TrayGUI tray(connected_, stopped_);
    tray.InitMenu();
    tray.Start();
    tray.Connected();
    tray.Stopped();
    // Start, Connected and Stopped leave three files although there are only two different images.
    EXPECT_EQ(icon_files(), 3);
    // This ends the loop directly, not through the quit entry, so the menu task sees no quit
    // click. The files are counted again only after the loop has ended, since that is when they
    // go.
    trayhost::Quit();
    ASSERT_TRUE(loop_.WaitEnded());
    EXPECT_EQ(icon_files(), 0);
  }  // the menu task, still waiting, is stopped and joined
}

}  // namespace
}  // namespace qv::tray
