// Loading a page file from disk for the page route.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web_assets/web_assets.h"

namespace krv {

namespace {

constexpr std::size_t kMaxWebFileBytes = 1048576;
constexpr std::size_t kReadChunkBytes = 8192;

}  // namespace

bool LoadWebDocument(const std::string& path, WebDocument& document, std::string& error) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open until a
  // writer appears; it is refused below as not regular. Reads of a regular
  // file ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "o arquivo web não é regular";
    ::close(fd);
    return false;
  }
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxWebFileBytes) {
    error = "o arquivo web excede 1 MiB";
    ::close(fd);
    return false;
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[kReadChunkBytes];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxWebFileBytes) {  // the file grew after fstat
      error = "o arquivo web excede 1 MiB";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  document.content_security_policy = WebContentSecurityPolicy(text);
  document.html = std::move(text);
  return true;
}

}  // namespace krv
