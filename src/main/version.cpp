/*
 * Joins program name, release number and, unless it is empty, the commit.
 */
#include "main/version.h"

namespace krv {

std::string VersionText() {
  std::string text = std::string("krvserv ") + kVersionNumber;
  if (kVersionCommit[0] != '\0') text += std::string(" (commit ") + kVersionCommit + ")";
  return text;
}

}  // namespace krv
