// Running an escaped template (internal).
#pragma once

#include <string>

#include "template/tree.h"

namespace qv::tmpl::internal {

// Appends the output to out; with a writer, hands it on in pieces (and what
// was made before an error). Stops at the first error.
Error Run(const Tree& tree, const Value& data, std::string& out, const Writer* write);

// printf of the templates: printf-style directives over values through the
// type-safe formatter; a format that does not fit its values gives the format
// followed by the values instead of failing.
std::string FormatPrintf(std::string_view format, std::span<const Value> args);

}  // namespace qv::tmpl::internal
