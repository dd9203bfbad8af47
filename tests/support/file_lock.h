// An exclusive flock held by the test process on a file, as another process
// sharing the accounts file (an account command stopped with Ctrl-Z) would
// hold the accounts lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace krv::test {

class HeldFileLock {
 public:
  // Creates the file if needed and takes the lock without waiting; `held()`
  // says whether that worked.
  explicit HeldFileLock(const std::string& path);
  ~HeldFileLock();
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// Waits at most `limit` until process `pid` has the file `path` open. A
// change to the accounts opens the lock file and keeps it open while it
// waits for the lock, so this tells a test that a request has reached that
// wait, instead of guessing how long that takes.
bool WaitUntilProcessOpens(pid_t pid, const std::string& path, std::chrono::milliseconds limit);

}  // namespace krv::test
