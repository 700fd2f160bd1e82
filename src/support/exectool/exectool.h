// Writes a program carried as data to disk and builds commands that run it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qv::exectool {

// A written executable.
struct Exec {
  // The absolute path of the file.
  std::string Filename;

  // A command that runs Filename with args (not started). It runs with an
  // argument vector, never through a shell.
  template <class... Args>
  platform::Command Command(const Args&... args) const {
    return platform::Command(Filename, std::vector<std::string>{std::string(args)...});
  }
};

// Writes data as the executable name + ".exe" (mode 0744, written only when
// the content differs). A relative name goes into the folder "exectool"
// under the application-data folder, made with mode 0744 when missing
// ("Unable to make folder %s: %s"); an absolute name is used as it is.
// Calls are serialised.
Result<Exec> New(std::string_view data, std::string_view name);

}  // namespace qv::exectool
