// Loading a native library and calling its exports.
//
// The exports called this way follow one convention: every argument and the
// result are one pointer-sized integer (texts and callbacks travel as
// addresses), so one call form serves them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::platform {

// An export of a loaded library. It stays callable while its library is
// loaded.
class NativeProc {
 public:
  NativeProc(std::string name, void* address) : name_(std::move(name)), address_(address) {}

  const std::string& Name() const { return name_; }

  template <class... Args>
  uintptr_t Call(Args... args) const {
    using Fn = uintptr_t (*)(decltype(static_cast<uintptr_t>(args))...);
    return reinterpret_cast<Fn>(address_)(static_cast<uintptr_t>(args)...);
  }

 private:
  std::string name_;
  void* address_;
};

class NativeLibrary {
 public:
  // Loads the library at path, resolving all its symbols now. A path
  // without "/" is looked up by the system's rules, so callers name their
  // own files with a folder. A library already loaded is shared: the same
  // path gives the same instance of its code and data. Errors: "Failed to
  // load PATH: <reason>".
  static Result<std::unique_ptr<NativeLibrary>> Open(std::string_view path);
  // Unloads the library: no NativeProc of it may be called afterwards.
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  const std::string& Path() const { return path_; }

  // Errors: "Failed to find NAME procedure in PATH: <reason>".
  Result<NativeProc> Find(std::string_view name) const;

 private:
  NativeLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_;
};

}  // namespace qv::platform
