// The binding to the notification-area library: a native library carried as
// data, written under the application-data folder when the process starts
// and called through its exports (message loop, menu entries, icon,
// tooltip, quit).
//
// The library's state is the process's: one icon, one menu, one loop. Ids
// of menu entries and separators come from one counter starting at 0. The
// loop and its callbacks run on the thread that called Run; every other
// call may come from any thread while it runs. Diagnostic lines go to
// standard error (support/plainlog).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "common/utils/embed/tree.h"

namespace qv::trayhost {

// The carried library, "systrayamd64.dll" (generated).
const embed::Tree& CarriedLibrary();

// The library's folder, "systray" under the application-data folder, and
// its path there.
Result<std::string> LibraryFolder();
Result<std::string> LibraryPath();

// Puts the carried library at LibraryPath(), making the folder (mode 0755)
// when missing. A library already there with the same bytes is only
// compared, never rewritten, so one that a running instance has loaded
// stays as it is; otherwise the bytes go into a new file renamed over the
// old one (mode 0644). Errors: "Unable to read systrayamd64.dll: %v",
// "Unable to create directory %v to hold systrayamd64.dll: %v", "Unable to
// save systrayamd64.dll to %v: %v".
Error WriteLibrary();

// WriteLibrary, first thing at start in every mode: on failure the message
// goes to standard error and the process ends at once with status 1.
void Init();

class ClickWait;

// The clicks of one menu entry: an unbuffered queue. A click is taken only
// by a reader waiting for it at that moment; otherwise it is dropped.
class ClickQueue {
 public:
  // Hands a click to a waiting reader without blocking; false when none
  // was waiting (the click is dropped).
  bool Offer();

 private:
  friend class ClickWait;
  std::mutex mu_;
  std::vector<std::pair<ClickWait*, size_t>> waiters_;
};

// One reader waiting on several click queues at once.
class ClickWait {
 public:
  explicit ClickWait(std::vector<std::shared_ptr<ClickQueue>> queues) : queues_(std::move(queues)) {}
  // The index of the queue whose click was taken; none once Stop was
  // called or when the deadline passed.
  std::optional<size_t> Wait(Deadline deadline = std::nullopt);
  // Ends the Wait under way and makes every later one return at once.
  void Stop();

 private:
  friend class ClickQueue;
  bool Take(size_t index);

  std::vector<std::shared_ptr<ClickQueue>> queues_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, stopped_ = false;
  std::optional<size_t> fired_;
};

// A menu entry. Its setters change the field and pass the whole entry to
// the library again, under the lock that the selection callback's look-up
// shares, so the library always gets a consistent entry.
class MenuItem {
 public:
  // One value per click that a reader was waiting for.
  const std::shared_ptr<ClickQueue> ClickedCh = std::make_shared<ClickQueue>();

  int32_t Id() const { return id_; }
  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  bool Disabled() const;
  bool Checked() const;
  void Hide();
  void Show();

  // Internal: made by AddMenuItem.
  MenuItem(int32_t id, std::string title, std::string tooltip)
      : id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

 private:
  friend std::shared_ptr<MenuItem> AddMenuItem(std::string_view, std::string_view);
  void Update();  // the caller holds the item map's write lock

  const int32_t id_;
  std::string title_, tooltip_;
  bool disabled_ = false, checked_ = false;
};

// Runs the library's message loop on the calling thread and returns when it
// ends. ready runs at most once, in a task of its own, once the icon is
// there; exit runs on this thread as the loop ends. The library is loaded
// here (command-line mode never loads it); when it cannot be, the error is
// returned and there is no loop.
Error Run(std::function<void()> ready, std::function<void()> exit);

// Ends the loop and deletes the temporary icon files: only after Run has
// started and only once; any other call does nothing.
void Quit();

// An enabled, unchecked entry at the end of the menu.
std::shared_ptr<MenuItem> AddMenuItem(std::string_view title, std::string_view tooltip);
// A separator at the end of the menu.
void AddSeparator();

// Shows an icon given as the bytes of an .ico file. The library reads a
// file, so each call writes a new temporary one (only the user can read it),
// which stays until Quit.
void SetIcon(std::string_view icon);
void SetTooltip(std::string_view text);

}  // namespace qv::trayhost
