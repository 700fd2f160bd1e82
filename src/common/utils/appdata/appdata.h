// AppData: a text-to-text map under one lock, optionally kept in the
// encrypted local store file.
//
// File: "<folder>/." + Sha1("EZNFUQS.NRSWWU.NQTOTKXH.TEMQ"), two blocks:
//   [0, 72)  TriDESEncrypt(digest key, Sha256(plain))   (64 hex chars + pad)
//   [72, ..) TriDESEncrypt(data key, plain)
// where plain is the map as one compact JSON object, keys in byte order,
// "<", ">", "&" escaped, followed by "\n". "VERSION" is set to kVersion on
// every write. A file that is short, altered or written with other keys is
// refused as a whole, and the map is left as it was.
//
// Every change rewrites the whole file before it returns, under the lock, so
// writes never overlap. The new content goes into a new file (mode 0600) that
// replaces the old one in one step: a crash or a full disk leaves the last
// complete store. Write failures are logged and the change stays in memory;
// the next change tries again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::appdata {

inline constexpr std::string_view kVersion = "1.0.4";
inline constexpr std::string_view kVersionKey = "VERSION";
// A store file larger than this is refused unread: no store of ours comes
// near it, and the ciphers take lengths that must fit an int.
inline constexpr size_t kMaxFileSize = 64 << 20;

// The two triple-DES keys of the file (24 bytes each; settings of the build).
struct Keys {
  std::string digest;
  std::string data;
};

// The store file's name inside its folder (41 characters, hidden).
std::string FileName();

class AppData {
 public:
  // An empty folder makes a memory-only store: nothing touches the disk.
  AppData(std::string folder, Keys keys);
  AppData(const AppData&) = delete;
  AppData& operator=(const AppData&) = delete;

  std::optional<std::string> Get(std::string_view key);
  void Put(std::string_view key, std::string_view value);
  // Absent keys are no error.
  void Del(std::string_view key);
  // Empties the map; the file then holds only "VERSION".
  void Clean();

  // Reads the file into the map. A missing file gives the platform's "not
  // found" error, one over kMaxFileSize EFBIG; the map changes only when the
  // whole file is sound.
  Error Load();
  Error Reload() { return Load(); }
  Error Save();

  // "VERSION" as loaded or written; "" when absent.
  std::string GetVersion();
  // The store file's path; "" for a memory-only store.
  std::string FilePath() const;

 private:
  Error SaveLocked();

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> data_;
  const std::string folder_;
  const Keys keys_;
};

std::unique_ptr<AppData> NewMemAppData();
std::unique_ptr<AppData> NewFileAppData(std::string folder, Keys keys);

}  // namespace qv::appdata
