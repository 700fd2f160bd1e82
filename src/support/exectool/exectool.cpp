/*
 * Turns program bytes into a runnable file: the name is resolved to a path, the bytes are saved
 * there with an execute bit, and the caller gets the absolute path to build commands from. One
 * process-wide mutex spans the steps from making the folder to saving the file, so callers in this
 * process take turns.
 */
#include "support/exectool/exectool.h"

#include <filesystem>
#include <mutex>

#include "platform/appdata.h"
#include "support/plainlog/plainlog.h"
#include "support/savefile/savefile.h"

namespace qv::exectool {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMode = 0744;

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<Exec> New(std::string_view data, std::string_view name) {
  plainlog::Printf("Creating new at %v", name);
  std::lock_guard lk(Lock());
  std::string path(name);
  if (!fs::path(path).is_absolute()) {
    auto base = platform::AppDataDir();
    if (!base) return Fail(Error::New(Printf("Unable to make folder %s: %s", "exectool", base.error().Text())));
    fs::path folder = fs::path(*base) / "exectool";
    std::error_code ec;
    bool made = fs::create_directories(folder, ec);
    // Only a folder made by this call gets its mode set, past the umask; one already there keeps
    // the mode it has.
    if (!ec && made) fs::permissions(folder, static_cast<fs::perms>(kMode), fs::perm_options::replace, ec);
    if (ec) return Fail(Error::New(Printf("Unable to make folder %s: %s", folder.string(), ec.message())));
    path = (folder / path).string();
  }
  path += ".exe";
  plainlog::Printf("Placing executable in %s", path);
  if (Error err = savefile::Save(path, data, kMode)) return Fail(err);
  plainlog::Line("File saved, returning new Exec");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return Exec{ec ? path : abs.lexically_normal().string()};
}

}  // namespace qv::exectool
