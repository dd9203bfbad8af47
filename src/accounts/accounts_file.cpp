#include "accounts/accounts_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "accounts/json.h"
#include "crypto/crypto.h"

namespace krv {

namespace {

constexpr const char* kInvalidText = "accounts.json inválido";
constexpr const char* kSaveFailedText = "falha ao salvar accounts.json";
constexpr const char* kCannotWriteText = "não foi possível gravar accounts.json";
// The refusal to replace a file whose owner this process cannot keep.
std::string OwnerRefusal(const AccountsFileOwner& owner) {
  return "accounts.json pertence ao usuário " + std::to_string(owner.user) + " (grupo " +
         std::to_string(owner.group) +
         "), que este processo não pode manter como dono; rode como esse usuário ou como root";
}

// Gives the open file `fd` the owner to keep; a no-op when it has it.
bool GiveOwner(int fd, const AccountsFileOwner& owner) {
  if (!owner.keep) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid == owner.user && st.st_gid == owner.group) return true;
  return ::fchown(fd, owner.user, owner.group) == 0;
}

// Longest pause between two tries of the file lock: short against the
// two-second wait, long enough not to spin.
constexpr std::chrono::milliseconds kLockRetryCap{8};

AccountsFileIdentity IdentityOf(const struct stat& st) {
  AccountsFileIdentity identity;
  identity.state = AccountsFileIdentity::State::Present;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.modified = st.st_mtim;
  return identity;
}

// Reads the member `key` of an element into `value`; false when absent.
bool TakeMember(const JsonStringObject& element, const char* key, std::string& value) {
  const auto it = element.find(key);
  if (it == element.end()) return false;
  value = it->second;
  return true;
}

bool ParseAccountElement(JsonCursor& cursor, Account& account) {
  JsonStringObject element;
  if (!ParseObjectAt(cursor, element) || element.size() != 3) return false;
  std::string nickname;
  if (!TakeMember(element, "apelido", nickname) ||
      !TakeMember(element, "verifier_hash", account.verifier_hash) ||
      !TakeMember(element, "criado_em", account.created_at)) {
    return false;
  }
  account.nickname = NormalizeNickname(nickname);
  return IsValidNickname(account.nickname) && IsLowerHex(account.verifier_hash, 32) &&
         !account.created_at.empty() && account.created_at.size() <= 32;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The directory holding the accounts file, opened so that the rename can be
// made durable. It is opened before anything is written, so that a directory
// that cannot be synchronised fails the save while the file is untouched.
int OpenDirectoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The process id in a temporary file name: `prefix` followed by a decimal
// number exactly as a save writes it (no sign, no leading zero); 0 for any
// other name.
pid_t TemporaryFileOwner(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 10 || digits.front() == '0') return 0;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(value);
}

// A process we may not signal still runs; only "no such process" means gone.
bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the temporary files beside `path` of writers that died between
// creating and renaming them. Only regular files of this user whose name a
// save writes and whose process id no longer runs are removed: a reused id
// keeps its file until that process ends too. Runs under the file lock, so
// no live writer can be creating such a file meanwhile (one whose id this
// process cannot see, in another pid namespace, waits for the lock too).
// Best effort: what cannot be examined or removed is left.
void RemoveDeadWritersFiles(int directory, const std::string& path) {
  const std::string prefix = std::filesystem::path(path).filename().string() + ".tmp.";
  const int listing_fd = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = TemporaryFileOwner(entry->d_name, prefix);
    if (owner <= 0 || owner == self || ProcessRuns(owner)) continue;
    struct stat st {};
    if (::fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == user) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) (void)::unlinkat(directory, name.c_str(), 0);
}

}  // namespace

AccountsFileIdentity CurrentAccountsFileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return IdentityOf(st);
  AccountsFileIdentity identity;
  if (errno == ENOENT) identity.state = AccountsFileIdentity::State::Absent;
  return identity;
}

bool SameAccountsFile(const AccountsFileIdentity& a, const AccountsFileIdentity& b) {
  using State = AccountsFileIdentity::State;
  if (a.state == State::Unknown || a.state != b.state) return false;
  if (a.state == State::Absent) return true;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

bool ReadAccountsFile(const std::string& path, std::vector<Account>& accounts,
                      AccountsFileIdentity& identity, std::string& error) {
  identity = AccountsFileIdentity{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      identity.state = AccountsFileIdentity::State::Absent;
      return true;
    }
    error = "não foi possível abrir accounts.json";
    return false;
  }
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      error = "falha ao ler accounts.json";
      return false;
    }
    if (text.size() + static_cast<std::size_t>(n) > kAccountsFileLimit) {
      ::close(fd);
      error = "accounts.json excede o limite";
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  struct stat st {};
  const bool examined = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ParseAccountsText(text, accounts, error)) return false;
  if (examined) identity = IdentityOf(st);
  return true;
}

bool ParseAccountsText(std::string_view text, std::vector<Account>& accounts, std::string& error) {
  JsonCursor cursor(text);
  cursor.SkipWhitespace();
  if (cursor.AtEnd() || cursor.Peek() != '[') {
    error = kInvalidText;
    return false;
  }
  ++cursor.pos;
  cursor.SkipWhitespace();
  if (!cursor.AtEnd() && cursor.Peek() == ']') {
    ++cursor.pos;
    cursor.SkipWhitespace();
    if (cursor.AtEnd()) return true;
    error = kInvalidText;
    return false;
  }
  // A set, not a scan of the list: a full file holds thousands of accounts.
  std::unordered_set<std::string> nicknames;
  for (const Account& account : accounts) nicknames.insert(account.nickname);
  while (true) {
    Account account;
    if (!ParseAccountElement(cursor, account)) {
      error = kInvalidText;
      return false;
    }
    if (!nicknames.insert(account.nickname).second) {
      error = "accounts.json contém apelido duplicado";
      return false;
    }
    accounts.push_back(std::move(account));
    cursor.SkipWhitespace();
    if (cursor.AtEnd()) break;
    const char next = cursor.text[cursor.pos++];
    if (next == ']') {
      cursor.SkipWhitespace();
      if (cursor.AtEnd()) return true;
      break;
    }
    if (next != ',') break;
  }
  error = kInvalidText;
  return false;
}

std::string FormatAccountsText(const std::vector<Account>& accounts) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const Account& account = accounts[i];
    text += "  {\"apelido\":\"";
    text += JsonEscape(account.nickname);
    text += "\",\"verifier_hash\":\"";
    text += JsonEscape(account.verifier_hash);
    text += "\",\"criado_em\":\"";
    text += JsonEscape(account.created_at);
    text += "\"}";
    if (i + 1 < accounts.size()) text += ",";
    text += "\n";
  }
  text += "]\n";
  return text;
}

bool CreateAccountsDirectory(const std::string& path, std::string& error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (!ec) return true;
  error = "não foi possível criar o diretório de contas";
  return false;
}

bool AccountsFileOwnerToKeep(const std::string& path, AccountsFileOwner& owner,
                             std::string& error) {
  owner = AccountsFileOwner{};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything but a regular file is refused later, by the read or the save.
    if (!S_ISREG(st.st_mode)) return true;
  } else {
    if (errno != ENOENT || ::geteuid() != 0) return true;
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return true;
  }
  owner = AccountsFileOwner{true, st.st_uid, st.st_gid};
  // Only root may give a file to another user. A group this process may
  // not give is found out by the save itself, whose fchown then fails.
  if (::geteuid() == 0 || st.st_uid == ::geteuid()) return true;
  error = OwnerRefusal(owner);
  return false;
}

bool ReplaceAccountsFile(const std::string& path, const std::string& text,
                         AccountsFileIdentity& identity, std::string& error) {
  AccountsFileOwner owner;
  if (!AccountsFileOwnerToKeep(path, owner, error)) return false;
  const int directory = OpenDirectoryOf(path);
  if (directory < 0) {
    error = kSaveFailedText;
    return false;
  }
  RemoveDeadWritersFiles(directory, path);
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(directory);
    error = kCannotWriteText;
    return false;
  }
  // Owner and mode are set before anything is written, on the descriptor:
  // the file never reaches the path with another owner or with the bits a
  // umask left, and nothing follows a link put at the path meanwhile.
  if (!GiveOwner(fd, owner)) {
    ::close(fd);
    ::unlink(temporary.c_str());
    ::close(directory);
    error = OwnerRefusal(owner);
    return false;
  }
  struct stat st {};
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0 ||
      ::fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    ::close(directory);
    error = kSaveFailedText;
    return false;
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    ::close(directory);
    error = kSaveFailedText;
    return false;
  }
  // Makes the rename itself durable: the directory entry reaches the disk.
  const bool synced = ::fsync(directory) == 0;
  ::close(directory);
  if (!synced) {
    // The new file is in place but may not survive a power loss; the caller
    // reports the save as failed and must not trust what it knew of the file.
    error = kSaveFailedText;
    return false;
  }
  identity = IdentityOf(st);
  return true;
}

AccountsFileLock::~AccountsFileLock() {
  if (fd >= 0) ::close(fd);
}

bool AccountsFileLock::Acquire(const std::string& accounts_path, const AccountsFileOwner& owner,
                               std::string& error) {
  const std::string lock_path = accounts_path + ".lock";
  fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Best effort: a lock file the owner cannot open would fail its every
    // change. Only root can give a file to another user.
    if (::geteuid() == 0) (void)GiveOwner(fd, owner);
    // flock has no time-out of its own, so the wait is a series of tries
    // with growing pauses up to the deadline.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kAccountsLockWait;
    std::chrono::milliseconds pause{1};
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLockRetryCap);
    }
    ::close(fd);
    fd = -1;
  }
  error = kCannotWriteText;
  return false;
}

}  // namespace krv
