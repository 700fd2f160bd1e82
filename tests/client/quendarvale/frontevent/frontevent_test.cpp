// test-labels: unit tsan
#include "client/quendarvale/frontevent/frontevent.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/sync.h"
#include "fixtures/recorder.h"

namespace qv::frontevent {
namespace {

using namespace std::chrono_literals;

TEST(GuiLoop, EachClickReachesItsOwnHandler) {
  auto rec = std::make_shared<fixtures::Recorder<std::string>>();
  // The handlers share ownership of the recorder, since the test never removes them and they may
  // outlive its body.
  ListenOn_GUI_CLICK_SETTINGS([rec] { rec->Add("settings"); });
  ListenOn_GUI_CLICK_QUIT([rec] { rec->Add("quit"); });
  ListenOn_GUI_CLICK_CONNECT([rec] { rec->Add("connect"); });
  ListenOn_GUI_CLICK_DISCONNECT([rec] { rec->Add("disconnect"); });
  struct Case {
    void (*send)();
    const char* want;
  } cases[] = {{Event_GUI_CLICK_SETTINGS, "settings"},
               {Event_GUI_CLICK_QUIT, "quit"},
               {Event_GUI_CLICK_CONNECT, "connect"},
               {Event_GUI_CLICK_DISCONNECT, "disconnect"}};
  size_t n = 0;
  for (const auto& c : cases) {
    c.send();
    // Waits for one more entry before the next click is sent, so the last value belongs to this
    // click.
    ASSERT_TRUE(rec->WaitFor(++n));
    EXPECT_EQ(rec->Values().back(), c.want);
  }
  // Gives a stray or doubled call time to arrive before the total is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec->Size(), n);
}

TEST(GuiLoop, WebUiErrorRunsInsideTheLoopAndOnlyForAnError) {
  auto rec = std::make_shared<fixtures::Recorder<std::string>>();
  auto release = std::make_shared<Latch>();
  ListenOn_WEBUI_ERROR([rec, release](Error err) {
    rec->Add(err.Text());
    // The limit keeps the loop from being stuck for good if the test ends early.
    release->WaitFor(10s);
  });
  Event_WEBUI_ERROR(Error());  // no error: nothing is called
  Latch sent;
  std::thread sender([&] {
    Event_WEBUI_ERROR(Error::New("serve failed"));
    sent.Close();
  });
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(rec->Values(), (std::vector<std::string>{"serve failed"}));
  // The listener holds up the loop: a click waits for it too.
  Latch clicked;
  std::thread clicker([&] {
    Event_GUI_CLICK_SETTINGS();
    clicked.Close();
  });
  EXPECT_TRUE(sent.WaitFor(10s));
  // The sender has returned, yet the click is still waiting: posting an error does not wait for
  // its listener, but a click cannot finish while the listener holds the loop. Closing release
  // then lets the click through.
  EXPECT_FALSE(clicked.WaitFor(50ms));
  release->Close();
  EXPECT_TRUE(clicked.WaitFor(10s));
  sender.join();
  clicker.join();
}

}  // namespace
}  // namespace qv::frontevent
