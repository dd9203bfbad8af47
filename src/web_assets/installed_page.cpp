// Where an installed program finds its page file: the install puts the
// program in <prefix>/bin and the page in <prefix>/share/krvserv, so the
// page's path follows from the program's own, whatever the prefix (a package,
// /usr/local, or a tree unpacked anywhere).
#include <limits.h>
#include <unistd.h>

#include <string>

#include "web_assets/web_assets.h"

namespace krv {

std::string InstalledWebFilePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  const std::string program(exe, static_cast<std::size_t>(n));
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return "";
  return program.substr(0, slash) + "/../share/krvserv/index.html";
}

}  // namespace krv
