#include "platform/native_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::platform {

namespace {

// dlerror keeps one message per thread, but a lock keeps a message and the
// call that made it together even if another part of the process loads
// libraries through the same thread's state.
std::mutex& DlLock() {
  static std::mutex mu;
  return mu;
}

// The loader's message without the path it starts with: the caller's text
// names the path already.
std::string Reason(const std::string& path) {
  const char* e = ::dlerror();
  std::string reason = e ? e : "unknown error";
  if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
  return reason;
}

}  // namespace

Result<std::unique_ptr<NativeLibrary>> NativeLibrary::Open(std::string_view path_view) {
  std::string path(path_view);
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail(Error::New("Failed to load " + path + ": invalid argument"));
  }
  std::lock_guard lk(DlLock());
  ::dlerror();
  // Never unmapped: a native library may run threads of its own and keep
  // state that outlives the handle, so its code and data stay loaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return Fail(Error::New("Failed to load " + path + ": " + Reason(path)));
  return std::unique_ptr<NativeLibrary>(new NativeLibrary(path, handle));
}

NativeLibrary::~NativeLibrary() { ::dlclose(handle_); }

Result<NativeProc> NativeLibrary::Find(std::string_view name_view) const {
  std::string name(name_view);
  auto fail = [&](const std::string& reason) {
    return Fail(Error::New("Failed to find " + name + " procedure in " + path_ + ": " + reason));
  };
  if (name.empty() || name.find('\0') != std::string::npos) return fail("invalid argument");
  std::lock_guard lk(DlLock());
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol may legitimately sit at address 0 only for data we never ask
  // for; a null function is as good as missing.
  if (!address) return fail(Reason(path_));
  return NativeProc(name, address);
}

}  // namespace qv::platform
