// An exclusive flock held by the test process on a file, as another process
// sharing the accounts file (an account command stopped with Ctrl-Z) would
// hold the accounts lock.
#pragma once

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

}  // namespace krv::test
