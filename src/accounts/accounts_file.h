// The accounts file on disk: its text format, reading it with the size
// limit, replacing it atomically and durably (clearing away the temporary
// files of writers that died mid-save), the advisory lock that serialises
// changes between processes, and the identity (device, inode, size,
// modification time) by which a store notices that another process replaced
// the file. Used by AccountStore only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"

namespace krv {

// The largest accounts file, in bytes, that is read and that is written: a
// store never saves a file it could not load again.
inline constexpr std::size_t kAccountsFileLimit = 1048576;
// The refusal of a change whose file would exceed kAccountsFileLimit.
inline constexpr const char* kAccountsFileFullText = "accounts.json está cheio";
// How long a change waits for another process to give up the file lock
// before it fails: a writer that was stopped (Ctrl-Z) must not hang the
// server's HTTP thread or its shutdown.
inline constexpr std::chrono::milliseconds kAccountsLockWait{2000};

// What a store last saw at the accounts path.
struct AccountsFileIdentity {
  enum class State { Unknown, Absent, Present };
  State state = State::Unknown;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

// The path's identity now: Absent when nothing is there, Unknown when it
// cannot be examined.
AccountsFileIdentity CurrentAccountsFileIdentity(const std::string& path);
// True only when both are known and name the same file in the same state.
bool SameAccountsFile(const AccountsFileIdentity& a, const AccountsFileIdentity& b);

// Reads and parses the file, appending its records to `accounts` (records
// before a faulty element stay there). A missing file is an empty list.
// On success `identity` describes the file that was read.
bool ReadAccountsFile(const std::string& path, std::vector<Account>& accounts,
                      AccountsFileIdentity& identity, std::string& error);

// Parses a whole file text into `accounts`.
bool ParseAccountsText(std::string_view text, std::vector<Account>& accounts, std::string& error);

// The file text, one account per line, exactly as the server writes it.
std::string FormatAccountsText(const std::vector<Account>& accounts);

// Creates the lexical parent of `path` with any missing ancestors.
bool CreateAccountsDirectory(const std::string& path, std::string& error);

// Writes `text` to a temporary file beside `path`, syncs and closes it,
// renames it over `path`, sets 0600 and syncs the directory. On success
// `identity` describes the new file. On a failure before the rename the
// temporary file is removed and `path` is untouched. The caller must hold
// the AccountsFileLock of `path`: the save also removes temporary files
// beside `path` left by writers that no longer run, which is only safe while
// no other writer can be between creating and renaming its own.
bool ReplaceAccountsFile(const std::string& path, const std::string& text,
                         AccountsFileIdentity& identity, std::string& error);

// An exclusive advisory lock on the file `path` + ".lock" (mode 0600), held
// from Acquire until destruction. Every process that changes the accounts
// file takes it, so their read-change-write steps never interleave. Acquire
// waits at most kAccountsLockWait for another holder.
class AccountsFileLock {
 public:
  AccountsFileLock() = default;
  ~AccountsFileLock();
  AccountsFileLock(const AccountsFileLock&) = delete;
  AccountsFileLock& operator=(const AccountsFileLock&) = delete;

  bool Acquire(const std::string& accounts_path, std::string& error);

 private:
  int fd = -1;
};

}  // namespace krv
