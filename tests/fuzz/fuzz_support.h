// Shared helpers of the fuzz targets: a property check that aborts with a
// message (libFuzzer then keeps the input as a crash), and a scratch
// directory for targets that go through real files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace krv::fuzz {

// The standard error the process started with. Runs under -close_fd_mask=2
// silence the server's log lines by pointing descriptor 2 at /dev/null, but
// libFuzzer does that only after static initialisation, so this copy still
// reaches the terminal (sanitizer reports are redirected by libFuzzer).
inline const int kReportFd = ::dup(2);

// Aborts the run when a property of the unit under test does not hold.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  ::dprintf(kReportFd >= 0 ? kReportFd : 2, "fuzz property violated: %s\n", what);
  std::abort();
}

// A directory of its own for the whole run, on /dev/shm when it can be had
// (many small writes with fsync), else under TMPDIR or /tmp. Targets remove
// what they write in it after every input; the directory itself goes at
// exit (it stays behind only when the process dies on a fault).
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/krvfuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] { ::rmdir(ScratchDir().c_str()); });
    return true;
  }();
  (void)removed_at_exit;
  return dir;
}

}  // namespace krv::fuzz
