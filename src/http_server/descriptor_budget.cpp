/*
 * Derives the connection cap from the soft descriptor limit, less the descriptors in use and the
 * reserve, and supplies the two measurements that sum needs.
 */
#include "http_server/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace krv {

std::size_t ConnectionCapForLimit(std::uint64_t limit, std::size_t open, std::size_t ceiling) {
  const std::uint64_t kept = static_cast<std::uint64_t>(open) + kReservedDescriptors;
  // Checked before subtracting, since the unsigned difference would wrap. With a limit of 64, 54
  // open gives 0 and 50 open gives at most 4.
  if (limit <= kept) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit - kept, ceiling));
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

std::size_t OpenDescriptorsBelow(std::uint64_t limit) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  const int own = ::dirfd(listing);
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    // The listing's own descriptor shows up in it but is closed before returning.
    if (static_cast<int>(number) == own) continue;
    if (number < limit) ++count;
  }
  ::closedir(listing);
  return count;
}

}  // namespace krv
