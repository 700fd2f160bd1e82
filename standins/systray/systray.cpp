// The notification-area library the client carries as "systrayamd64.dll",
// built as a shared library with the same exports and calling convention:
// every argument and result is one pointer-sized integer, texts are
// NUL-terminated UTF-16 strings, callbacks take one such integer and return
// one.
//
// There is no desktop icon behind it: it keeps a model of what the icon
// would show (tooltip, icon file, menu entries) and runs a message loop that
// ends on quit. Tests drive it as a user would, through a few exports of its
// own (qvtray_*) or, for a whole program that loaded it, through a control
// file named by the environment variable QV_SYSTRAY_CONTROL: lines appended
// to it are commands ("click ID" picks an entry, "end" ends the loop as a
// closing desktop session would), and the model is written beside it, as
// JSON, to the same path with ".state" appended after every change.
//
// Callbacks are always called without the model's lock held: the client
// calls back into the library from inside them and from other threads while
// holding locks of its own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Callback = uintptr_t (*)(uintptr_t);
using namespace std::chrono_literals;

// How long a test's click waits for the loop to run the callback.
constexpr auto kClickWait = 5s;
// How often the loop looks at the control file.
constexpr auto kControlPoll = 20ms;

struct Entry {
  uintptr_t id = 0;
  bool separator = false;
  std::string title, tooltip;  // UTF-8
  bool disabled = false, checked = false, hidden = false;
};

// A selection waiting for the loop; done once the callback ran or the loop
// dropped it.
struct Selection {
  uintptr_t id = 0;
  bool done = false;
  bool delivered = false;
};

enum class Loop { kIdle, kRunning, kEnded };

struct Model {
  std::mutex mu;
  std::condition_variable cv;
  Loop loop = Loop::kIdle;
  bool ending = false;
  std::deque<std::shared_ptr<Selection>> selections;
  std::string tooltip;
  std::string icon_path;
  std::string icon;  // the bytes of the icon file shown
  std::vector<int> icon_sizes;
  std::vector<Entry> menu;
};

Model& M() {
  static auto* m = new Model;  // used by threads that outlive static destruction
  return *m;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A NUL-terminated UTF-16 text; a lone surrogate reads as U+FFFD.
std::string FromUtf16(uintptr_t p) {
  std::string out;
  if (p == 0) return out;
  const auto* s = reinterpret_cast<const char16_t*>(p);
  for (size_t i = 0; s[i] != 0; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void Warn(const std::string& text) { std::fprintf(stderr, "systray: %s\n", text.c_str()); }

// The widths of the images of an .ico file; none when it is not one.
std::optional<std::vector<int>> IconSizes(const std::string& b) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 6 || u16(0) != 0 || u16(2) != 1 || u16(4) == 0) return std::nullopt;
  size_t count = u16(4);
  if (b.size() < 6 + 16 * count) return std::nullopt;
  std::vector<int> sizes;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    uint64_t len = u32(e + 8), off = u32(e + 12);
    if (len == 0 || off + len > b.size()) return std::nullopt;
    sizes.push_back(uint8_t(b[e]) == 0 ? 256 : uint8_t(b[e]));
  }
  return sizes;
}

void JsonText(std::ostringstream& o, const std::string& s) {
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o << '\\' << c;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o << buf;
    } else {
      o << c;
    }
  }
  o << '"';
}

// The model as JSON; the caller holds the lock.
std::string StateLocked() {
  Model& m = M();
  std::ostringstream o;
  o << "{\"loop\":\"" << (m.loop == Loop::kIdle ? "idle" : m.loop == Loop::kRunning ? "running" : "ended")
    << "\",\"tooltip\":";
  JsonText(o, m.tooltip);
  o << ",\"icon_path\":";
  JsonText(o, m.icon_path);
  o << ",\"icon_sizes\":[";
  for (size_t i = 0; i < m.icon_sizes.size(); ++i) o << (i ? "," : "") << m.icon_sizes[i];
  o << "],\"icon_hex\":\"";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : m.icon) o << kHex[c >> 4] << kHex[c & 15];
  o << "\",\"menu\":[";
  for (size_t i = 0; i < m.menu.size(); ++i) {
    const Entry& e = m.menu[i];
    o << (i ? "," : "") << "{\"id\":" << e.id << ",\"separator\":" << (e.separator ? "true" : "false")
      << ",\"title\":";
    JsonText(o, e.title);
    o << ",\"tooltip\":";
    JsonText(o, e.tooltip);
    o << ",\"disabled\":" << (e.disabled ? "true" : "false") << ",\"checked\":" << (e.checked ? "true" : "false")
      << ",\"hidden\":" << (e.hidden ? "true" : "false") << "}";
  }
  o << "]}";
  return o.str();
}

const char* ControlPath() {
  const char* p = std::getenv("QV_SYSTRAY_CONTROL");
  return p && *p ? p : nullptr;
}

// Rewrites the state file (a new file renamed over the old one, so a test
// never reads half of it); the caller holds the lock.
void PublishLocked() {
  const char* control = ControlPath();
  if (!control) return;
  std::string path = std::string(control) + ".state";
  std::string tmp = path + ".new";
  std::string text = StateLocked();
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return Warn("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) Warn("cannot rename " + tmp);
}

Entry* FindLocked(uintptr_t id) {
  for (Entry& e : M().menu) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Queues a selection for the loop; none when refused. A user can only pick
// an entry that is shown and enabled; as_user false takes any id, as a
// message queued before the entry changed would.
std::shared_ptr<Selection> QueueLocked(uintptr_t id, bool as_user) {
  Model& m = M();
  if (m.loop != Loop::kRunning || m.ending) return nullptr;
  if (as_user) {
    Entry* e = FindLocked(id);
    if (!e || e->separator || e->hidden || e->disabled) return nullptr;
  }
  auto sel = std::make_shared<Selection>();
  sel->id = id;
  m.selections.push_back(sel);
  m.cv.notify_all();
  return sel;
}

// Queues a selection and waits until the loop ran its callback.
bool Select(uintptr_t id, bool as_user) {
  Model& m = M();
  std::unique_lock lk(m.mu);
  auto sel = QueueLocked(id, as_user);
  if (!sel) return false;
  m.cv.wait_for(lk, kClickWait, [&] { return sel->done; });
  return sel->delivered;
}

void EndLoop() {
  Model& m = M();
  std::lock_guard lk(m.mu);
  if (m.loop != Loop::kRunning) return;
  m.ending = true;
  m.cv.notify_all();
}

// The commands appended to the control file since the last look.
void ReadControl(const char* control, std::string& pending, off_t& offset) {
  int fd = ::open(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    offset += n;
    pending.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end") {
      EndLoop();
    } else if (line.rfind("click ", 0) == 0) {
      char* end = nullptr;
      unsigned long long id = std::strtoull(line.c_str() + 6, &end, 10);
      if (end == line.c_str() + 6 || *end != '\0') {
        Warn("bad control line: " + line);
      } else {
        // Read on the loop's thread: queued, not waited for.
        std::lock_guard lk(M().mu);
        if (!QueueLocked(static_cast<uintptr_t>(id), true)) Warn("click refused: " + line);
      }
    } else if (!line.empty()) {
      Warn("bad control line: " + line);
    }
  }
}

}  // namespace

// Runs the loop on the calling thread until quit (or the end of the
// session); ready is called once the icon is there, exit as the loop ends,
// selected with the id of every entry picked.
QV_EXPORT uintptr_t nativeLoop(uintptr_t ready, uintptr_t exit, uintptr_t selected) {
  Model& m = M();
  {
    std::lock_guard lk(m.mu);
    if (m.loop == Loop::kRunning) return 0;  // one icon at a time
    m.loop = Loop::kRunning;
    m.ending = false;
    PublishLocked();
  }
  if (ready) reinterpret_cast<Callback>(ready)(0);

  // The control file may already hold commands of an earlier run; only
  // lines written from now on count.
  const char* control = ControlPath();
  std::string pending;
  off_t offset = 0;
  if (control) {
    int fd = ::open(control, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      offset = ::lseek(fd, 0, SEEK_END);
      ::close(fd);
      if (offset < 0) offset = 0;
    }
  }

  std::unique_lock lk(m.mu);
  while (!m.ending) {
    if (!m.selections.empty()) {
      auto sel = m.selections.front();
      m.selections.pop_front();
      lk.unlock();
      if (selected) reinterpret_cast<Callback>(selected)(sel->id);
      lk.lock();
      sel->done = sel->delivered = true;
      m.cv.notify_all();
      continue;
    }
    if (control) {
      lk.unlock();
      ReadControl(control, pending, offset);
      lk.lock();
      if (m.ending || !m.selections.empty()) continue;
      m.cv.wait_for(lk, kControlPoll);
    } else {
      m.cv.wait(lk, [&] { return m.ending || !m.selections.empty(); });
    }
  }
  for (auto& sel : m.selections) sel->done = true;
  m.selections.clear();
  m.cv.notify_all();
  lk.unlock();

  if (exit) reinterpret_cast<Callback>(exit)(0);

  lk.lock();
  m.loop = Loop::kEnded;
  PublishLocked();
  return 0;
}

QV_EXPORT uintptr_t quit() {
  EndLoop();
  return 0;
}

// Shows the .ico file at path; the file is read now, so it may go later. A
// file that cannot be read or is no icon leaves the icon as it was.
QV_EXPORT uintptr_t setIcon(uintptr_t path_text) {
  std::string path = FromUtf16(path_text);
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f && !f.eof()) {
    Warn("cannot read icon " + path);
    return 0;
  }
  auto sizes = IconSizes(bytes);
  if (!sizes) {
    Warn("not an icon: " + path);
    return 0;
  }
  Model& m = M();
  std::lock_guard lk(m.mu);
  m.icon_path = path;
  m.icon = std::move(bytes);
  m.icon_sizes = std::move(*sizes);
  PublishLocked();
  return 0;
}

QV_EXPORT uintptr_t setTooltip(uintptr_t text) {
  std::string tooltip = FromUtf16(text);
  Model& m = M();
  std::lock_guard lk(m.mu);
  m.tooltip = std::move(tooltip);
  PublishLocked();
  return 0;
}

// Adds the entry at the end of the menu, or updates (and shows again) the
// one with that id in place.
QV_EXPORT uintptr_t add_or_update_menu_item(uintptr_t id, uintptr_t title, uintptr_t tooltip, uintptr_t disabled,
                                             uintptr_t checked) {
  Entry e;
  e.id = id;
  e.title = FromUtf16(title);
  e.tooltip = FromUtf16(tooltip);
  e.disabled = disabled != 0;
  e.checked = checked != 0;
  Model& m = M();
  std::lock_guard lk(m.mu);
  if (Entry* old = FindLocked(id)) {
    *old = e;
  } else {
    m.menu.push_back(e);
  }
  PublishLocked();
  return 0;
}

QV_EXPORT uintptr_t add_separator(uintptr_t id) {
  Entry e;
  e.id = id;
  e.separator = true;
  Model& m = M();
  std::lock_guard lk(m.mu);
  m.menu.push_back(e);
  PublishLocked();
  return 0;
}

QV_EXPORT uintptr_t hide_menu_item(uintptr_t id) {
  Model& m = M();
  std::lock_guard lk(m.mu);
  if (Entry* e = FindLocked(id)) e->hidden = true;
  PublishLocked();
  return 0;
}

// Test exports.

// Picks the entry as the user would (only a shown, enabled entry of a
// running loop) and returns 1 once the selected callback has returned; 0
// when the click was refused or the loop ended first. Never call it from
// the loop's own thread.
QV_EXPORT uintptr_t qvtray_click(uintptr_t id) { return Select(id, true) ? 1 : 0; }

// Delivers a selection of any id (a separator's, one never added), as a
// message queued before the menu changed would; 1 once the callback ran.
QV_EXPORT uintptr_t qvtray_select(uintptr_t id) { return Select(id, false) ? 1 : 0; }

// Ends the loop as a closing desktop session would, without quit.
QV_EXPORT uintptr_t qvtray_end() {
  EndLoop();
  return 0;
}

// Copies the model as JSON (NUL-terminated when it fits) into buf of cap
// bytes; returns the length of the JSON text.
QV_EXPORT uintptr_t qvtray_state(uintptr_t buf, uintptr_t cap) {
  Model& m = M();
  std::string text;
  {
    std::lock_guard lk(m.mu);
    text = StateLocked();
  }
  if (buf && cap > text.size()) {
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(buf));
    reinterpret_cast<char*>(buf)[text.size()] = '\0';
  }
  return text.size();
}
