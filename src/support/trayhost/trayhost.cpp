/*
 * Drives a tray icon and its menu through a shared library loaded at run time. Init writes the
 * carried library to disk and belongs before anything else here, since the first call that needs
 * an export loads that file, once. Run passes the library three callbacks: OnReady starts the
 * client's work as a task, OnExit runs its exit action, and OnSelected turns a menu id into an
 * item and offers the click to a ClickWait waiting on that item's queue. Menu items, client
 * actions and icon files are process-wide state, each group under its own lock.
 */
#include "support/trayhost/trayhost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "base/printf.h"
#include "platform/appdata.h"
#include "platform/native_library.h"
#include "platform/tempdir.h"
#include "support/plainlog/plainlog.h"
#include "support/savefile/savefile.h"

namespace qv::trayhost {

namespace {

constexpr std::string_view kLibraryName = "systrayamd64.dll";

// The loaded library with the exports the binding calls.
struct Library {
  // The procs below come from this library, so it is kept beside them for as long as they are.
  std::unique_ptr<platform::NativeLibrary> lib;
  std::optional<platform::NativeProc> nativeLoop, quit, setIcon, setTooltip, add_or_update_menu_item, add_separator,
      hide_menu_item;
};

Result<std::unique_ptr<Library>> Load() {
  auto path = LibraryPath();
  if (!path) return Fail(path.error());
  auto lib = platform::NativeLibrary::Open(*path);
  if (!lib) return Fail(lib.error());
  auto l = std::make_unique<Library>();
  // Pairs an export's name with the member that receives it, so one loop can fill them all.
  struct Export {
    const char* name;
    std::optional<platform::NativeProc> Library::*proc;
  } exports[] = {
      {"nativeLoop", &Library::nativeLoop},
      {"quit", &Library::quit},
      {"setIcon", &Library::setIcon},
      {"setTooltip", &Library::setTooltip},
      {"add_or_update_menu_item", &Library::add_or_update_menu_item},
      {"add_separator", &Library::add_separator},
      {"hide_menu_item", &Library::hide_menu_item},
  };
  for (const auto& e : exports) {
    auto proc = (*lib)->Find(e.name);
    // One absent export fails the whole load. Callers can therefore dereference the optionals of a
    // loaded Library without testing them.
    if (!proc) return Fail(proc.error());
    (*l).*e.proc = *proc;
  }
  // Moved last, because the lookups above still go through lib.
  l->lib = std::move(*lib);
  return l;
}

struct State {
  // Loaded at the first call of an export; a failure is kept and reported
  // once.
  std::once_flag load_once;
  // Set inside load_once and left alone afterwards, so it is read without a lock. Null after a
  // failed load, with the reason in load_err.
  std::unique_ptr<Library> library;
  Error load_err;

  // Menu items and separators draw from the same counter, so their ids do not collide.
  std::atomic<int32_t> next_id{0};
  std::shared_mutex items_mu;
  // Items are added and not removed, so an id still resolves after the client has dropped its own
  // reference.
  std::map<int32_t, std::shared_ptr<MenuItem>> items;

  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};

  std::mutex actions_mu;
  std::function<void()> ready, exit;
  // Makes the ready action start at most once per process, even if the library calls OnReady
  // again.
  std::atomic<bool> ready_taken{false};

  std::mutex icons_mu;
  std::vector<std::string> icons;
};

State& S() {
  static auto* s = new State;  // the loop's callbacks may run while the process ends
  return *s;
}

// Gives the loaded library, or null on every call after a failed load, which is not retried.
// Callers arriving during the first load wait in call_once until its outcome is settled.
const Library* Lib() {
  State& s = S();
  std::call_once(s.load_once, [&] {
    auto l = Load();
    if (l) {
      s.library = std::move(*l);
    } else {
      s.load_err = l.error();
      plainlog::Line(s.load_err.Text());
    }
  });
  return s.library.get();
}

// UTF-8 to NUL-terminated UTF-16; a byte that starts no valid sequence
// becomes U+FFFD. A NUL character cannot pass through a NUL-terminated text.
Result<std::u16string> Utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Fail(Error::New("invalid argument"));
  std::u16string out;
  out.reserve(s.size() + 1);
  // Tests for a byte of the form 10xxxxxx. A position past the end gives false, so a sequence cut
  // off by the end of the text counts as invalid.
  auto cont = [&](size_t at) { return at < s.size() && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    uint32_t b = static_cast<uint8_t>(s[i]);
    // These defaults stand for an invalid byte: one U+FFFD is written, that byte alone is skipped,
    // and decoding resumes at the next.
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      // Lead bytes 0xC0 and 0xC1 are left out above, since they could only be overlong forms of
      // ASCII. The bytes 0xC3 0xA9 give 3 << 6 | 0x29, which is 0xE9.
      c = (b & 0x1F) << 6 | (static_cast<uint8_t>(s[i + 1]) & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t v = (b & 0x0F) << 12 | (static_cast<uint8_t>(s[i + 1]) & 0x3F) << 6 |
                   (static_cast<uint8_t>(s[i + 2]) & 0x3F);
      // Values below 0x800 are overlong and 0xD800 to 0xDFFF are surrogate halves; both keep the
      // U+FFFD default.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) c = v, len = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t v = (b & 0x07) << 18 | (static_cast<uint8_t>(s[i + 1]) & 0x3F) << 12 |
                   (static_cast<uint8_t>(s[i + 2]) & 0x3F) << 6 | (static_cast<uint8_t>(s[i + 3]) & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) c = v, len = 4;
    }
    if (c >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600: its
      // upper part is 0x3D and its low ten bits are 0x200, giving 0xD83D 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

// The address holds only while s lives unchanged, so callers keep the string in a local until the
// library call returns.
uintptr_t Ptr(const std::u16string& s) { return reinterpret_cast<uintptr_t>(s.c_str()); }

uintptr_t OnReady(uintptr_t) {
  State& s = S();
  std::function<void()> ready;
  {
    std::lock_guard lk(s.actions_mu);
    ready = s.ready;
  }
  // The action is the client's whole main routine: it must not hold the
  // library's thread, which has the loop to run.
  if (ready && !s.ready_taken.exchange(true)) Spawn("tray-ready", std::move(ready));
  return 0;
}

uintptr_t OnExit(uintptr_t) {
  State& s = S();
  std::function<void()> exit;
  {
    std::lock_guard lk(s.actions_mu);
    exit = s.exit;
  }
  // Unlike the ready action this runs on the calling thread, so the library waits for it. The lock
  // is already released, so the action itself does not run under actions_mu.
  if (exit) exit();
  return 0;
}

// Runs on the loop's thread: never blocks, so a busy reader cannot stall
// the loop.
uintptr_t OnSelected(uintptr_t id) {
  State& s = S();
  std::shared_ptr<MenuItem> item;
  {
    std::shared_lock lk(s.items_mu);
    auto it = s.items.find(static_cast<int32_t>(id));
    // An id without an item, such as a separator's, is ignored.
    if (it == s.items.end()) return 0;
    item = it->second;
  }
  item->ClickedCh->Offer();
  return 0;
}

// Makes the folder and its parents with mode 0755 (less the umask), as far
// as they are missing.
Error MakeFolders(const std::string& path) {
  // For "/a/b" the loop acts at positions 2 and 4, making "/a" and then "/a/b". Starting at 1
  // skips the root.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int code = errno;
    struct stat st {};
    // An existing folder, or a link to one, will do, as stat follows links. Anything else under
    // that name is reported as ENOTDIR.
    if (code == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Wrap("mkdir " + part, SysError(code == EEXIST ? ENOTDIR : code));
  }
  return {};
}

}  // namespace

Result<std::string> LibraryFolder() {
  auto base = platform::AppDataDir();
  if (!base) return Fail(base.error());
  std::string folder = *base;
  if (!folder.ends_with('/')) folder += '/';
  return folder + "systray";
}

Result<std::string> LibraryPath() {
  auto folder = LibraryFolder();
  if (!folder) return Fail(folder.error());
  return *folder + "/" + std::string(kLibraryName);
}

Error WriteLibrary() {
  auto bytes = CarriedLibrary().Read(kLibraryName);
  if (!bytes) return Error::New(Printf("Unable to read systrayamd64.dll: %v", bytes.error().Text()));
  auto folder = LibraryFolder();
  if (!folder) {
    return Error::New(Printf("Unable to create directory %v to hold systrayamd64.dll: %v", "systray",
                             folder.error().Text()));
  }
  if (Error err = MakeFolders(*folder)) {
    return Error::New(Printf("Unable to create directory %v to hold systrayamd64.dll: %v", *folder, err.Text()));
  }
  std::string path = *folder + "/" + std::string(kLibraryName);
  if (Error err = savefile::Save(path, *bytes, 0644)) {
    return Error::New(Printf("Unable to save systrayamd64.dll to %v: %v", path, err.Text()));
  }
  return {};
}

void Init() {
  if (Error err = WriteLibrary()) {
    plainlog::Line(err.Text());
    // Leaves at once, running neither static destructors nor exit handlers.
    std::_Exit(1);
  }
}

// Gives the click to the first registered waiter that accepts it and to no other. With no taker
// the click is dropped and false comes back. The queue's mutex is held while Take locks the
// waiter's, which fixes the lock order as queue, then waiter.
bool ClickQueue::Offer() {
  std::lock_guard lk(mu_);
  for (auto& [waiter, index] : waiters_) {
    if (waiter->Take(index)) return true;
  }
  return false;
}

bool ClickWait::Take(size_t index) {
  std::lock_guard lk(mu_);
  // One Wait accepts one click; a refusal lets Offer go on to the next waiter.
  if (!waiting_ || fired_ || stopped_) return false;
  fired_ = index;
  cv_.notify_all();
  return true;
}

// Blocks until a queue offers a click, Stop is called or the deadline passes. The result is the
// clicked queue's index in queues_, or nothing without a click.
std::optional<size_t> ClickWait::Wait(Deadline deadline) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return std::nullopt;
    // Raised before registering, so a click offered while the loop below is still running is kept
    // in fired_ and ends the wait at once.
    waiting_ = true;
    fired_.reset();
  }
  for (size_t i = 0; i < queues_.size(); ++i) {
    // mu_ must not be held here: Offer locks a queue and then mu_ through Take, so the opposite
    // order could deadlock.
    std::lock_guard lk(queues_[i]->mu_);
    queues_[i]->waiters_.emplace_back(this, i);
  }
  std::optional<size_t> fired;
  {
    std::unique_lock lk(mu_);
    auto done = [&] { return fired_.has_value() || stopped_; };
    if (deadline) {
      cv_.wait_until(lk, *deadline, done);
    } else {
      cv_.wait(lk, done);
    }
    // A click taken here counts even when Stop came at the same time.
    fired = fired_;
    // Lowered under the same lock that read fired_. A click offered before the removal below is
    // then refused, and Offer can try another waiter.
    waiting_ = false;
  }
  for (auto& q : queues_) {
    std::lock_guard lk(q->mu_);
    // The queues hold raw pointers to this object, so they must be gone before Wait returns and
    // the owner may destroy it. A queue listed twice loses both entries.
    std::erase_if(q->waiters_, [&](const auto& w) { return w.first == this; });
  }
  return fired;
}

void ClickWait::Stop() {
  std::lock_guard lk(mu_);
  // Wait resets fired_ but not this flag, so later calls return nothing at once.
  stopped_ = true;
  cv_.notify_all();
}

// Sends the item's whole state to the library, which is why a setter changes one field and then
// calls this. Callers hold items_mu exclusively, so the fields agree and updates go out in the
// order of the changes. A text that cannot be converted is logged and nothing is sent, though the
// field keeps its new value.
void MenuItem::Update() {
  auto title = Utf16(title_);
  if (!title) return plainlog::Printf("Unable to convert title to string pointer: %v", title.error().Text());
  auto tooltip = Utf16(tooltip_);
  if (!tooltip) return plainlog::Printf("Unable to convert tooltip to string pointer: %v", tooltip.error().Text());
  const Library* lib = Lib();
  if (!lib) return;
  lib->add_or_update_menu_item->Call(static_cast<intptr_t>(id_), Ptr(*title), Ptr(*tooltip), disabled_ ? 1 : 0,
                                     checked_ ? 1 : 0);
}

void MenuItem::SetTitle(std::string_view title) {
  std::unique_lock lk(S().items_mu);
  title_ = title;
  Update();
}

void MenuItem::SetTooltip(std::string_view tooltip) {
  std::unique_lock lk(S().items_mu);
  tooltip_ = tooltip;
  Update();
}

void MenuItem::Enable() {
  std::unique_lock lk(S().items_mu);
  disabled_ = false;
  Update();
}

void MenuItem::Disable() {
  std::unique_lock lk(S().items_mu);
  disabled_ = true;
  Update();
}

void MenuItem::Check() {
  std::unique_lock lk(S().items_mu);
  checked_ = true;
  Update();
}

void MenuItem::Uncheck() {
  std::unique_lock lk(S().items_mu);
  checked_ = false;
  Update();
}

bool MenuItem::Disabled() const {
  std::shared_lock lk(S().items_mu);
  return disabled_;
}

bool MenuItem::Checked() const {
  std::shared_lock lk(S().items_mu);
  return checked_;
}

void MenuItem::Hide() {
  if (const Library* lib = Lib()) lib->hide_menu_item->Call(static_cast<intptr_t>(id_));
}

void MenuItem::Show() {
  std::unique_lock lk(S().items_mu);
  Update();
}

Error Run(std::function<void()> ready, std::function<void()> exit) {
  State& s = S();
  // Raised before the library call, since Quit does nothing while it is false.
  s.running = true;
  {
    std::lock_guard lk(s.actions_mu);
    // Stored before nativeLoop is called, because OnReady and OnExit read them from here.
    s.ready = std::move(ready);
    s.exit = std::move(exit);
  }
  const Library* lib = Lib();
  if (!lib) return s.load_err;
  lib->nativeLoop->Call(reinterpret_cast<uintptr_t>(&OnReady), reinterpret_cast<uintptr_t>(&OnExit),
                        reinterpret_cast<uintptr_t>(&OnSelected));
  return {};
}

void Quit() {
  State& s = S();
  if (!s.running) return;
  bool expected = false;
  // Only the first caller gets past this. The flag is set before the icon list is taken, so a
  // SetIcon that locks icons_mu later sees it and makes no file.
  if (!s.quit.compare_exchange_strong(expected, true)) return;
  if (const Library* lib = Lib()) lib->quit->Call();
  std::vector<std::string> icons;
  {
    std::lock_guard lk(s.icons_mu);
    // Swapped out so that the files are deleted without holding the lock.
    icons.swap(s.icons);
  }
  for (const auto& path : icons) {
    if (::unlink(path.c_str()) != 0) {
      plainlog::Printf("Unable to delete temporary icon file %v: %v", path, SysError(errno).Message());
    }
  }
}

std::shared_ptr<MenuItem> AddMenuItem(std::string_view title, std::string_view tooltip) {
  State& s = S();
  auto item = std::make_shared<MenuItem>(s.next_id.fetch_add(1), std::string(title), std::string(tooltip));
  std::unique_lock lk(s.items_mu);
  // Stored before the library learns the id, so a click on it can be resolved. Without a library
  // the item is still returned, but its updates go nowhere.
  s.items[item->id_] = item;
  item->Update();
  return item;
}

void AddSeparator() {
  int32_t id = S().next_id.fetch_add(1);
  if (const Library* lib = Lib()) lib->add_separator->Call(static_cast<intptr_t>(id));
}

void SetIcon(std::string_view icon) {
  State& s = S();
  std::string path;
  int fd = -1;
  {
    // Quit deletes the files recorded so far; one made after it would
    // never be deleted, and the icon is going away anyway.
    std::lock_guard lk(s.icons_mu);
    if (s.quit) return;
    auto dir = platform::UserTempDir();
    if (!dir) return plainlog::Printf("Unable to create temp icon: %v", dir.error().Text());
    std::string name = *dir + "/systray_temp_iconXXXXXX";
    // mkostemp creates the file exclusively, readable by this user only.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return plainlog::Printf("Unable to create temp icon: %v", SysError(errno).Message());
    // mkostemp has replaced the six X in place, so name is now the real path.
    path = name;
    // Recorded before the content is written, so Quit also deletes a file whose writing failed.
    s.icons.push_back(path);
  }
  Error write_err;
  for (std::string_view rest = icon; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted write is repeated with the same rest; a partial one only moves rest forward.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = SysError(errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close may report a write error that came late; an earlier error takes precedence.
  if (::close(fd) != 0 && !write_err) write_err = SysError(errno);
  if (write_err) return plainlog::Printf("Unable to write icon to temp file %v: %v", path, write_err.Text());
  auto name = Utf16(path);
  if (!name) return plainlog::Printf("Unable to convert name to string pointer: %v", name.error().Text());
  // The library gets a path rather than the bytes, so the file has to be written and closed by
  // now.
  if (const Library* lib = Lib()) lib->setIcon->Call(Ptr(*name));
}

void SetTooltip(std::string_view text) {
  auto t = Utf16(text);
  if (!t) return plainlog::Printf("Unable to convert tooltip to string pointer: %v", t.error().Text());
  if (const Library* lib = Lib()) lib->setTooltip->Call(Ptr(*t));
}

}  // namespace qv::trayhost
