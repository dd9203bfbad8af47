#include "main/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace krv {

namespace {

// Records gather to about this much before they are written.
constexpr std::size_t kFlushBytes = 64 * 1024;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(fd, data, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    data += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

void Stop(RotatingFile& file, const char* what) {
  LogFailure("%s %s: %s; gravação suspensa até reabrir o arquivo", file.label.c_str(),
             file.path.c_str(), what);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.buffer.clear();
}

bool WriteBuffer(RotatingFile& file) {
  if (file.buffer.empty()) return true;
  if (!WriteAll(file.fd, file.buffer.data(), file.buffer.size())) {
    Stop(file, std::strerror(errno));
    return false;
  }
  file.size += file.buffer.size();
  file.buffer.clear();
  return true;
}

bool OpenPath(RotatingFile& file) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (file.truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(file.path.c_str(), flags, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  file.size = static_cast<std::uint64_t>(st.st_size);
  if (file.size == 0 && !file.header.empty()) {
    if (!WriteAll(fd, file.header.data(), file.header.size())) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    file.size = file.header.size();
  }
  file.fd = fd;
  return true;
}

// NAME.<files-2> to NAME.<files-1>, ..., NAME to NAME.1, then a fresh NAME.
void Rotate(RotatingFile& file) {
  const std::uint64_t full = file.size;
  ::close(file.fd);
  file.fd = -1;
  bool moved = true;
  if (file.files > 1) {
    for (int n = file.files - 2; n >= 1; --n) {
      const std::string from = RotatedName(file.path, n);
      if (::rename(from.c_str(), RotatedName(file.path, n + 1).c_str()) != 0 && errno != ENOENT) {
        moved = false;
      }
    }
    moved = ::rename(file.path.c_str(), RotatedName(file.path, 1).c_str()) == 0 && moved;
  }
  const int saved = errno;
  // With one file only, the full one is started again.
  const bool truncate = file.truncate;
  file.truncate = true;
  const bool opened = moved && OpenPath(file);
  file.truncate = truncate;
  if (!opened) {
    Stop(file, std::strerror(moved ? errno : saved));
    return;
  }
  ++file.rotations;
  if (file.files > 1) {
    LogEvent("%s %s: limite de %llu bytes atingido (%llu); anterior em %s, novo arquivo iniciado",
             file.label.c_str(), file.path.c_str(), static_cast<unsigned long long>(file.limit),
             static_cast<unsigned long long>(full), RotatedName(file.path, 1).c_str());
  } else {
    LogEvent("%s %s: limite de %llu bytes atingido (%llu); arquivo recomeçado",
             file.label.c_str(), file.path.c_str(), static_cast<unsigned long long>(file.limit),
             static_cast<unsigned long long>(full));
  }
}

}  // namespace

std::string RotatedName(const std::string& path, int n) { return path + "." + std::to_string(n); }

bool OpenRotating(RotatingFile& file) {
  CloseRotating(file);
  if (!OpenPath(file)) return false;
  file.buffer.reserve(kFlushBytes + 1024);
  return true;
}

void AppendRotating(RotatingFile& file, const std::uint8_t* data, std::size_t n) {
  if (file.fd < 0) return;
  const std::uint64_t pending = file.size + file.buffer.size();
  if (pending + n > file.limit && pending > file.header.size()) {
    if (!WriteBuffer(file)) return;
    Rotate(file);
    if (file.fd < 0) return;
  }
  file.buffer.insert(file.buffer.end(), data, data + n);
  if (file.buffer.size() >= kFlushBytes) (void)WriteBuffer(file);
}

void FlushRotating(RotatingFile& file) {
  if (file.fd >= 0) (void)WriteBuffer(file);
}

void CloseRotating(RotatingFile& file) {
  if (file.fd < 0) return;
  (void)WriteBuffer(file);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.buffer.clear();
}

}  // namespace krv
