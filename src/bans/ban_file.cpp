#include "bans/ban_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "accounts/accounts_file.h"

namespace krv {

std::string BanFilePath(const std::string& accounts_file) {
  const std::filesystem::path parent = std::filesystem::path(accounts_file).parent_path();
  return parent.empty() ? std::string(kBanFileName) : (parent / kBanFileName).string();
}

bool LoadBanFile(const std::string& path, std::int64_t now, std::vector<Ban>& bans,
                 std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      bans.clear();
      return true;
    }
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "não é um arquivo comum";
    return false;
  }
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kMaxBanFileBytes) {
      ::close(fd);
      error = "maior que " + std::to_string(kMaxBanFileBytes) + " bytes";
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::vector<Ban> parsed;
  if (!ParseBanText(text, now, parsed, error)) return false;
  bans = std::move(parsed);
  return true;
}

bool SaveBanFile(const std::string& path, const std::vector<Ban>& bans, std::string& error) {
  // The same replacement as the accounts file's; its texts name that file,
  // so the refusal is said here in the ban file's own words.
  AccountsFileIdentity ignored;
  std::string why;
  if (!CreateAccountsDirectory(path, why) ||
      !ReplaceAccountsFile(path, FormatBanText(bans), ignored, why)) {
    error = "não foi possível gravar " + path;
    return false;
  }
  return true;
}

}  // namespace krv
