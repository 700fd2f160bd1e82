// Where the client keeps the helper files it writes out, and what processor
// the carried native builds are picked for.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::platform {

// The application-data folder: $APPDATA when set and not empty, else
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share under the
// home folder. It is never the working directory: a relative folder would
// put executables wherever the program happened to be started.
Result<std::string> AppDataDir();

// The processor the system reports, in the two variables a 32-bit program on
// a 64-bit system sees: PROCESSOR_ARCHITECTURE (its own view, "x86" there)
// and PROCESSOR_ARCHITEW6432 (the machine's, "AMD64"). Values come from the
// environment; where PROCESSOR_ARCHITECTURE is not set at all, as on
// systems other than Windows, it names the machine this process runs on in
// the same words ("AMD64", "x86", "ARM64", or the machine's own name).
struct ProcessorArchitecture {
  std::string architecture;
  std::string architew6432;
};
ProcessorArchitecture GetProcessorArchitecture();

}  // namespace qv::platform
