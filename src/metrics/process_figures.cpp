/*
 * Gathers the figures from independent sources, so one that fails leaves only its own field empty.
 * ReadProcessFigures asks getrusage and getrlimit itself and uses the helpers for the two figures
 * read under /proc/self.
 */
#include "metrics/process_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace krv {

namespace {

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The second number of /proc/self/statm, in pages.
std::optional<std::uint64_t> ResidentPages() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t got;
  // A signal can interrupt the read before any data arrives; that is retried, not taken as
  // failure.
  do {
    // One byte is held back for the terminator that strtoull needs.
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  char* end = nullptr;
  (void)std::strtoull(text, &end, 10);  // total size
  // The first number is parsed only to find where it ends; a space must follow it.
  if (end == text || *end != ' ') return std::nullopt;
  char* resident_end = nullptr;
  const unsigned long long resident = std::strtoull(end + 1, &resident_end, 10);
  if (resident_end == end + 1) return std::nullopt;
  return resident;
}

// Entries of /proc/self/fd but the one the listing itself holds open.
std::optional<std::uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    figures.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  // Pages times page size: 2500 pages of 4096 bytes give 10240000.
  if (const auto pages = ResidentPages(); pages && page > 0) {
    figures.resident_bytes = *pages * static_cast<std::uint64_t>(page);
  }
  figures.open_fds = OpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    figures.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace krv
