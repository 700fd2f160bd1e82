/*
 * Settles a data folder and a processor name, each from environment variables first and from the
 * system (home folder, uname) when those give nothing.
 */
#include "platform/appdata.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <string_view>

#include "platform/fs.h"

namespace qv::platform {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string MachineArchitecture() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  std::string_view m = u.machine;
  if (m == "x86_64") return "AMD64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
  if (m == "aarch64" || m == "arm64") return "ARM64";
  return std::string(m);
}

}  // namespace

Result<std::string> AppDataDir() {
  if (std::string v = Env("APPDATA"); !v.empty()) return v;
  // A relative value is skipped, so XDG_DATA_HOME=data falls through to the home folder.
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty() && v.front() == '/') return v;
  auto home = HomeDir();
  if (!home) return Fail(Wrap("application-data folder", home.error()));
  return *home + "/.local/share";
}

ProcessorArchitecture GetProcessorArchitecture() {
  ProcessorArchitecture a;
  const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
  // Tests for unset, not for empty: a variable set to an empty text stays empty, and uname is
  // asked only when it is missing.
  a.architecture = arch ? std::string(arch) : MachineArchitecture();
  a.architew6432 = Env("PROCESSOR_ARCHITEW6432");
  return a;
}

}  // namespace qv::platform
