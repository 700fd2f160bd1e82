/*
 * Builds the tray menu, switches its looks, and runs one task that turns menu clicks into GUI
 * events. InitMenu has to come first: until the entries exist, Start and the look and title
 * methods do nothing. Start then hands the entries' click queues to the task, which shares a Task
 * object with the TrayGUI, so the destructor can stop it and wait for its end.
 */
#include "client/quendarvale/tray/tray.h"

#include "base/sync.h"
#include "client/quendarvale/frontevent/frontevent.h"
#include "support/translate/translate.h"

namespace qv::tray {

namespace {

// Event types other than these four are ignored.
void SendToGuiLoop(event::EventType typ) {
  switch (typ) {
    case frontevent::GUI_CLICK_SETTINGS:
      return frontevent::Event_GUI_CLICK_SETTINGS();
    case frontevent::GUI_CLICK_QUIT:
      return frontevent::Event_GUI_CLICK_QUIT();
    case frontevent::GUI_CLICK_CONNECT:
      return frontevent::Event_GUI_CLICK_CONNECT();
    case frontevent::GUI_CLICK_DISCONNECT:
      return frontevent::Event_GUI_CLICK_DISCONNECT();
  }
}

}  // namespace

// Shared with the menu task, which may still be handing over its last
// click while the TrayGUI goes.
struct TrayGUI::Task {
  explicit Task(std::vector<std::shared_ptr<trayhost::ClickQueue>> queues) : wait(std::move(queues)) {}
  trayhost::ClickWait wait;
  // Closed by the menu task as its last step; the destructor waits on it.
  Latch done;
};

TrayGUI::TrayGUI(std::string connected_icon, std::string stopped_icon)
    : TrayGUI(std::move(connected_icon), std::move(stopped_icon), SendToGuiLoop) {}

TrayGUI::TrayGUI(std::string connected_icon, std::string stopped_icon, SendFunc send)
    : ConnectedIcon(std::move(connected_icon)), StoppedIcon(std::move(stopped_icon)), send_(std::move(send)) {}

TrayGUI::~TrayGUI() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the wait below happens without holding mu_.
    task = task_;
  }
  if (!task) return;
  // Must precede the wait: a task idle in Wait would otherwise end only on a quit click. As done
  // closes only after a running send returns, the TrayGUI must not be destroyed from inside its
  // own send function.
  task->wait.Stop();
  task->done.Wait();
}

void TrayGUI::InitMenu() {
  menu_.connect = trayhost::AddMenuItem(translate::T("I_TRAY_CONNECT"), "");
  menu_.disconnect = trayhost::AddMenuItem(translate::T("I_TRAY_DISCONNECT"), "");
  trayhost::AddSeparator();
  menu_.settings = trayhost::AddMenuItem(translate::T("I_TRAY_SETTINGS"), "");
  trayhost::AddSeparator();
  menu_.quit = trayhost::AddMenuItem(translate::T("I_TRAY_QUIT"), "");
  // Held across SetTooltip, so the stored and the shown text stay in step when ReloadTitle runs in
  // another task.
  std::lock_guard lk(mu_);
  tooltip_ = translate::T("I_APP_NAME");
  trayhost::SetTooltip(tooltip_);
}

void TrayGUI::Start() {
  Stopped();
  std::lock_guard lk(mu_);
  // A second Start only restores the stopped look; one task serves the object's whole life, even
  // after quit has ended it.
  if (task_ || !menu_.connect) return;
  // The order of the queues is the order of the events below.
  auto task = std::make_shared<Task>(std::vector<std::shared_ptr<trayhost::ClickQueue>>{
      menu_.connect->ClickedCh, menu_.disconnect->ClickedCh, menu_.settings->ClickedCh, menu_.quit->ClickedCh});
  task_ = task;
  // Captures the shared Task and a copy of the send function but not this, so the task touches no
  // member of the TrayGUI.
  Spawn("tray-menu", [task, send = send_] {
    static constexpr event::EventType kEvents[] = {frontevent::GUI_CLICK_CONNECT, frontevent::GUI_CLICK_DISCONNECT,
                                                   frontevent::GUI_CLICK_SETTINGS, frontevent::GUI_CLICK_QUIT};
    for (;;) {
      // Gives the position of the clicked queue: a settings click gives 2, and kEvents[2] is
      // GUI_CLICK_SETTINGS. Without a value the wait was stopped.
      auto index = task->wait.Wait();
      if (!index) break;
      send(kEvents[*index]);
      if (kEvents[*index] == frontevent::GUI_CLICK_QUIT) break;
    }
    // Both ways out of the loop must reach this, or the destructor would wait forever.
    task->done.Close();
  });
}

void TrayGUI::Stopped() {
  if (!menu_.connect) return;
  menu_.connect->Enable();
  menu_.disconnect->Disable();
  trayhost::SetIcon(StoppedIcon);
}

void TrayGUI::Connecting() {
  if (!menu_.connect) return;
  menu_.connect->Disable();
  menu_.disconnect->Enable();
}

void TrayGUI::Connected() {
  if (!menu_.connect) return;
  trayhost::SetIcon(ConnectedIcon);
  // Sets both entries itself, so the look is right even if Connecting was not called before.
  menu_.connect->Disable();
  menu_.disconnect->Enable();
}

void TrayGUI::ReloadTitle() {
  if (!menu_.connect) return;
  // Changes only the texts; which entries are enabled stays as the last look left it.
  menu_.connect->SetTitle(translate::T("I_TRAY_CONNECT"));
  menu_.disconnect->SetTitle(translate::T("I_TRAY_DISCONNECT"));
  menu_.settings->SetTitle(translate::T("I_TRAY_SETTINGS"));
  menu_.quit->SetTitle(translate::T("I_TRAY_QUIT"));
  std::lock_guard lk(mu_);
  tooltip_ = translate::T("I_APP_NAME");
  trayhost::SetTooltip(tooltip_);
}

}  // namespace qv::tray
