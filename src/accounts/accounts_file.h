// The accounts file on disk: its text format, reading it with the size
// limit, replacing it atomically and durably (clearing away the temporary
// files of writers that died mid-save) without changing who owns it, the
// advisory lock that serialises changes between processes, and the identity
// (device, inode, size, modification time) by which a store notices that
// another process replaced the file. Used by AccountStore only.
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
// store never saves a file it could not load again. 16 MiB holds 104,857
// accounts with the longest nicknames (160 bytes a line), and loads in
// about a tenth of a second.
inline constexpr std::size_t kAccountsFileLimit = 16777216;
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

// The owner and group the accounts file must keep across a save: an account
// command run as root on the file of a service that runs as its own user
// must leave the file (and its lock file) that user's, or the service could
// no longer read it.
struct AccountsFileOwner {
  bool keep = false;  // false: a new file belongs to whoever creates it
  uid_t user = 0;
  gid_t group = 0;
};

// The owner of the regular file at `path`; with no file there and the
// process running as root, the owner of its directory, so that root
// creating the file in a service's directory makes it the service's. False
// with the refusal in `error` when the file belongs to a user other than
// this process's and the process is not root: it could not give the new
// file that owner. Nothing is created or changed.
bool AccountsFileOwnerToKeep(const std::string& path, AccountsFileOwner& owner,
                             std::string& error);

// Writes `text` to a temporary file beside `path` with mode 0600 and the
// owner and group of the file it replaces (AccountsFileOwnerToKeep), syncs
// and closes it, renames it over `path` and syncs the directory. A file
// whose owner cannot be kept is not replaced. On success `identity`
// describes the new file. On a failure before the rename the temporary file
// is removed and `path` is untouched. The caller must hold
// the AccountsFileLock of `path`: the save also removes temporary files
// beside `path` left by writers that no longer run, which is only safe while
// no other writer can be between creating and renaming its own.
bool ReplaceAccountsFile(const std::string& path, const std::string& text,
                         AccountsFileIdentity& identity, std::string& error);

// An exclusive advisory lock on the file `path` + ".lock" (mode 0600), held
// from Acquire until destruction. Every process that changes the accounts
// file takes it, so their read-change-write steps never interleave. Acquire
// waits at most kAccountsLockWait for another holder, and gives a lock file
// of another owner than `owner` to that owner where it may (so that root
// leaves no lock file the service cannot open).
class AccountsFileLock {
 public:
  AccountsFileLock() = default;
  ~AccountsFileLock();
  AccountsFileLock(const AccountsFileLock&) = delete;
  AccountsFileLock& operator=(const AccountsFileLock&) = delete;

  bool Acquire(const std::string& accounts_path, const AccountsFileOwner& owner,
               std::string& error);

 private:
  int fd = -1;
};

}  // namespace krv
