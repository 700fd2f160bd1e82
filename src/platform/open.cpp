#include "platform/open.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "base/sync.h"
#include "platform/process.h"

namespace qv::platform {

Error OpenURL(std::string_view url) {
  StartOptions options;
  options.search_path = true;
  auto pid = StartProcess({"xdg-open", std::string(url)}, options);
  if (!pid) return pid.error();
  // A handler may keep running for as long as the browser it starts; its
  // exit is reaped beside the caller instead of holding it up.
  Spawn("xdg-open-wait", [pid = *pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) log::Warn("xdg-open failed", {{"status", st}});
  });
  return {};
}

}  // namespace qv::platform
