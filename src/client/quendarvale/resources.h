// The files the client carries inside the program: page templates and web
// files (web/), translation tables (locale/), dialling-code lists
// (country/), the domain list (data/domains.txt), tray icons (icons/) and
// the proxy CA certificate (certs/root.crt). They are packed from assets/
// at build time and never change while the process runs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "common/utils/embed/tree.h"

namespace qv::quendarvale {

// The packed tree (generated from assets/).
const embed::Tree& EmbeddedTree();

// A fresh copy of the embedded file's bytes; a backslash in path reads as
// "/". A path the tree lacks (folders included) gives "Asset <path> not
// found"; stored bytes that do not inflate give "Asset <path> can't read by
// error: ...".
inline Result<std::string> GetRes(std::string_view path) { return EmbeddedTree().Read(path); }

}  // namespace qv::quendarvale
