// Driver of the system-proxy helper tool: the carried program that reads and
// changes the current user's automatic proxy configuration. The client
// writes the build that fits the processor under the application-data
// folder and runs it:
//   show                    prints the current PAC URL and a line break, or
//                           nothing when none is in use
//   on URL                  uses URL as the PAC URL
//   off [prefix]            switches it off when it begins with prefix
// Every run goes through an argument vector, never a shell.
#pragma once

#include <string_view>

#include "base/error.h"
#include "common/utils/embed/tree.h"

namespace qv::proxyhelper {

// The carried builds, "pac_amd64.exe" and "pac_386.exe" (generated).
const embed::Tree& CarriedBuilds();

// The build for a processor: "pac_amd64.exe" when the architecture, or
// failing that the 64-bit system's architecture seen by a 32-bit program,
// is AMD64 in any case; else "pac_386.exe".
std::string_view SelectBuild(std::string_view architecture, std::string_view architew6432);

// Writes the fitting build as name + ".exe" (see exectool::New) and makes
// it the helper; on failure there is no helper until a later call
// succeeds. Errors: "Unable to access pac asset: %v", "Unable to extract
// helper tool: %v".
Error EnsureHelperToolPresent(std::string_view name);

// Points the system at url and checks that it took effect.
Error On(std::string_view url);
// Switches the automatic configuration off when it begins with url, then
// checks that none is left. Another program's URL stays, and the check
// then fails.
Error Off(std::string_view url);
// Asks the helper for the current PAC URL: an empty url expects none.
// Runs beside On and Off (it takes no lock of theirs).
Error Verify(std::string_view url);

// Verify's comparison of the helper's "show" output; description is the
// text quoted in the error ("Command <path> output <output>").
Error CheckShowOutput(std::string_view output, std::string_view url, std::string_view description);

}  // namespace qv::proxyhelper
