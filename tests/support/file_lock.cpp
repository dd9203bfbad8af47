/*
 * Holds an exclusive flock for a test, and polls /proc to learn when another process has a given
 * file open.
 */
#include "support/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace krv::test {

HeldFileLock::HeldFileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a lock held elsewhere fail at once; the object then keeps no descriptor.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) Release();
}

HeldFileLock::~HeldFileLock() { Release(); }

void HeldFileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace krv::test

namespace krv::test {

namespace {

bool HasOpen(pid_t pid, const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec: a descriptor closed during the scan must not end it.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) == target) return true;
  }
  return false;
}

}  // namespace

bool WaitUntilProcessOpens(pid_t pid, const std::string& path, std::chrono::milliseconds limit) {
  std::error_code ec;
  // The links in /proc show resolved paths, so the target must be resolved too, and must already
  // exist.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!HasOpen(pid, target)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace krv::test
