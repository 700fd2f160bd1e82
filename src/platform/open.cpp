#include "platform/open.h"

#include <memory>
#include <string>

#include "base/log.h"
#include "base/sync.h"
#include "platform/process.h"

namespace qv::platform {

Error OpenURL(std::string_view url) {
  auto p = StartProcess({"xdg-open", std::string(url)});
  if (!p) return p.error();
  // A handler may keep running for as long as the browser it starts; its
  // exit is reaped beside the caller instead of holding it up.
  std::shared_ptr<Process> proc = std::move(*p);
  Spawn("xdg-open-wait", [proc] {
    auto status = proc->Wait();
    if (!status) {
      log::Warn("xdg-open failed", {{"err", status.error()}});
    } else if (*status != 0) {
      log::Warn("xdg-open failed", {{"status", *status}});
    }
  });
  return {};
}

}  // namespace qv::platform
