// Stand-in for the system-proxy helper tool the client carries.
//
//   pac-cmd show | on <pac url> | off [prefix-of-old-pac-url]
//
// It keeps the command line, output and exit statuses of the Windows tool
// and changes the desktop's own proxy setting: GSettings' schema
// org.gnome.system.proxy (mode "auto" with autoconfig-url; "none" when
// off), which the browsers of a Linux desktop follow and which tells them
// of every change. Where GSettings is missing (no gsettings tool, or no
// such schema) the setting lives in a file under the application-data
// folder instead. The gsettings tool runs from an argument vector, so the
// URL is never read by a shell; it reaches GSettings as a quoted GVariant
// text, so it cannot be taken for anything but a string.
//
// Exit status: 0 on success, 1 with the usage line for a command line it
// does not know, 2 when the setting cannot be read or changed.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appdata.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using qv::Error;
using qv::Result;

// A tag that differs between the carried builds, so each build is a file
// of its own.
[[gnu::used]] const char kBuildTag[] = "quendarvale pac helper build " QV_PAC_BUILD;

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Setting {
  std::string mode;  // "auto" when the PAC URL is in use
  std::string url;
};

// The store the setting lives in.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Setting> Get() = 0;
  virtual Error Set(const Setting& s) = 0;
};

// GVariant text of a string: single quotes with backslash escapes.
std::string GVariantString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the GVariant text of a string as gsettings prints it ('x' or "x").
Result<std::string> ParseGVariantString(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front()) {
    return qv::Fail(Error::New("gsettings printed no string"));
  }
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 2 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
      case 'U': {
        size_t len = e == 'u' ? 4 : 8;
        if (i + len >= text.size()) return qv::Fail(Error::New("gsettings printed a broken escape"));
        unsigned cp = 0;
        for (char h : text.substr(i + 1, len)) {
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) return qv::Fail(Error::New("gsettings printed a broken escape"));
          cp = cp * 16 + static_cast<unsigned>(d);
        }
        AppendUtf8(out, cp);
        i += len;
        break;
      }
      default: out += e;
    }
  }
  return out;
}

class GSettingsStore final : public Store {
 public:
  static bool Available() {
    auto r = qv::platform::Run({"gsettings", "list-keys", kSchema}, Options());
    return r && !r->exit;
  }

  Result<Setting> Get() override {
    Setting s;
    auto mode = Read("mode");
    if (!mode) return qv::Fail(mode.error());
    auto url = Read("autoconfig-url");
    if (!url) return qv::Fail(url.error());
    return Setting{*mode, *url};
  }

  Error Set(const Setting& s) override {
    // The URL first, so a browser that reacts to the mode finds it.
    if (Error err = Write("autoconfig-url", s.url)) return err;
    return Write("mode", s.mode);
  }

 private:
  static qv::platform::RunOptions Options() {
    qv::platform::RunOptions o;
    o.search_path = true;
    o.stderr_to = qv::platform::RunOptions::Stderr::kCapture;
    return o;
  }

  static Result<std::string> Read(const char* key) {
    auto r = qv::platform::Run({"gsettings", "get", kSchema, key}, Options());
    if (!r) return qv::Fail(r.error());
    if (r->exit) return qv::Fail(Error::New("gsettings get " + std::string(key) + ": " + r->exit.Text() + ": " + r->output));
    return ParseGVariantString(r->output);
  }

  static Error Write(const char* key, const std::string& value) {
    auto r = qv::platform::Run({"gsettings", "set", kSchema, key, GVariantString(value)}, Options());
    if (!r) return r.error();
    if (r->exit) return Error::New("gsettings set " + std::string(key) + ": " + r->exit.Text() + ": " + r->output);
    return {};
  }
};

// The setting as two lines, "mode=..." and "autoconfig-url=...".
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  Result<Setting> Get() override {
    auto text = qv::platform::ReadFile(path_);
    if (!text) {
      const auto* sys = text.error().As<qv::SysError>();
      if (sys && sys->code() == ENOENT) return Setting{"none", ""};
      return qv::Fail(text.error());
    }
    Setting s{"none", ""};
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      std::string_view line = std::string_view(*text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.starts_with("mode=")) s.mode = line.substr(5);
      if (line.starts_with("autoconfig-url=")) s.url = line.substr(15);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return s;
  }

  Error Set(const Setting& s) override {
    if (s.url.find('\n') != std::string::npos) return Error::New("a PAC URL holds no line break");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) return Error::New("make folder: " + ec.message());
    return qv::platform::ReplaceFile(path_, "mode=" + s.mode + "\nautoconfig-url=" + s.url + "\n", 0600);
  }

 private:
  std::string path_;
};

int Usage(const char* self) {
  std::printf("Usage: %s [show | on  <pac url> | off [prefix-of-old-pac-url]]\n", self);
  return 1;
}

int Failed(std::string_view what, const Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), err.Text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const char* self = argc > 0 ? argv[0] : "pac-cmd";
  enum { kShow, kOn, kOff } command;
  if (args.size() == 1 && args[0] == "show") {
    command = kShow;
  } else if (args.size() == 2 && args[0] == "on" && !args[1].empty()) {
    command = kOn;
  } else if ((args.size() == 1 || args.size() == 2) && args[0] == "off") {
    command = kOff;
  } else {
    return Usage(self);
  }

  std::unique_ptr<Store> store;
  if (GSettingsStore::Available()) {
    store = std::make_unique<GSettingsStore>();
  } else {
    auto dir = qv::platform::AppDataDir();
    if (!dir) return Failed("no place for the proxy setting", dir.error());
    store = std::make_unique<FileStore>(*dir + "/exectool/system-proxy");
  }

  auto current = store->Get();
  if (!current) return Failed("cannot read the proxy setting", current.error());
  switch (command) {
    case kShow:
      if (current->mode == "auto" && !current->url.empty()) std::printf("%s\n", current->url.c_str());
      return 0;
    case kOn:
      if (Error err = store->Set({"auto", std::string(args[1])})) return Failed("cannot set the proxy setting", err);
      return 0;
    case kOff: {
      std::string_view prefix = args.size() == 2 ? args[1] : std::string_view();
      bool ours = current->mode == "auto" && std::string_view(current->url).starts_with(prefix);
      if (!prefix.empty() && !ours) return 0;
      if (Error err = store->Set({"none", ""})) return Failed("cannot set the proxy setting", err);
      return 0;
    }
  }
  return 0;
}
