// The program's version: the release number of the sources and, for a
// build from a git checkout, the commit it was built from. The values are
// written by the build (cmake/version_info.cmake).
#pragma once

#include <string>

namespace krv {

extern const char* const kVersionNumber;  // "0.1.0"
extern const char* const kVersionCommit;  // "1a2b3c4d5e6f", "…-dirty" or empty

// What --version prints: "krvserv 0.1.0" or "krvserv 0.1.0 (commit 1a2b3c4d5e6f)".
std::string VersionText();

}  // namespace krv
