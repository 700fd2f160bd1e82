// The client's notification-area icon: a tooltip, a four-entry menu
// (connect, disconnect, settings, quit) and three looks that follow the
// connection state. Each menu click becomes a GUI event (frontevent), which
// the client object handles.
//
// The library's loop must be running (trayhost::Run) before the menu is
// built. Looks and titles may change from any task; they are passed to the
// library one whole entry at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/event/event.h"
#include "support/trayhost/trayhost.h"

namespace qv::tray {

struct trayMenu {
  std::shared_ptr<trayhost::MenuItem> connect, disconnect, settings, quit;
};

class TrayGUI {
 public:
  // How a click reaches the GUI loop; returns once the loop took the event.
  using SendFunc = std::function<void(event::EventType)>;

  // Clicks go to the process-wide GUI loop.
  TrayGUI(std::string connected_icon, std::string stopped_icon);
  TrayGUI(std::string connected_icon, std::string stopped_icon, SendFunc send);
  // Ends the menu task (a click being sent is handed over first) and waits
  // for it.
  ~TrayGUI();
  TrayGUI(const TrayGUI&) = delete;
  TrayGUI& operator=(const TrayGUI&) = delete;

  // The .ico bytes shown while connected and otherwise.
  const std::string ConnectedIcon;
  const std::string StoppedIcon;

  // Builds the menu (ids 0 to 5 with the separators 2 and 4) and sets the
  // tooltip, from the current translation table. Once, before the rest.
  void InitMenu();
  // The stopped look, then the menu task: a click on connect, disconnect or
  // settings becomes GUI_CLICK_CONNECT, GUI_CLICK_DISCONNECT or
  // GUI_CLICK_SETTINGS; quit becomes GUI_CLICK_QUIT and ends the task. While
  // an event is being handed to the loop, further clicks are dropped.
  void Start();

  // Looks: connect enabled and disconnect disabled with the stopped icon;
  // the reverse, keeping the icon; the reverse with the connected icon.
  void Stopped();
  void Connecting();
  void Connected();

  // The entry titles and the tooltip again, after a language change.
  void ReloadTitle();

 private:
  struct Task;

  SendFunc send_;
  std::mutex mu_;  // tooltip_ and the start of the task
  std::string tooltip_;
  trayMenu menu_;
  std::shared_ptr<Task> task_;
};

}  // namespace qv::tray
