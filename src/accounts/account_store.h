// The account registry: an in-memory list of accounts read from a JSON file
// and rewritten in full, atomically and durably, after every change. One
// lock serialises every operation of a store, file writes included.
//
// Several processes may share one file (the server and the account command
// line): every change runs under an advisory lock on a file beside the
// accounts file, and a store whose file was replaced by another process
// since it last read or wrote it reads it again before changing anything, so
// no process overwrites another's change; Refresh does the same for a
// reader, so that counts follow the file. A save keeps the owner and group
// of the file it replaces, so an account command run as root leaves the
// service's file the service's. A change waits at most kAccountsLockWait for
// that lock; one whose file would grow past kAccountsFileLimit, or whose
// file's owner this process could not keep, is refused. All of these fail
// as StorageFailure with the file untouched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/accounts_file.h"

namespace krv {

// Whether changes can be saved now, and why not.
struct AccountStorage {
  bool can_save = true;
  std::string reason;  // empty when they can
};

class AccountStore {
 public:
  explicit AccountStore(std::string path);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Replaces the list with the file's accounts; a missing file is an empty
  // store. On failure `error` holds the reason and the store must not be
  // used.
  bool Load(std::string& error);
  // Registers a new nickname (stored normalised) with its verifier.
  bool Add(const std::string& nickname, const std::string& verifier, AccountError& error,
           std::string& message);
  // Gives an existing nickname a new verifier; its creation time stays.
  bool ResetVerifier(const std::string& nickname, const std::string& verifier,
                     AccountError& error, std::string& message);
  // Removes the account of a nickname (in any letter case); the nickname
  // may be registered again afterwards.
  bool Remove(const std::string& nickname, AccountError& error, std::string& message);
  // A copy of every account, in file order.
  std::vector<Account> List() const;
  bool Find(const std::string& nickname, Account& out) const;
  std::size_t Count() const;
  // Reads the file again when another process changed it since this store
  // last read or wrote it (another file, size or modification time), so
  // that what the store answers next follows the file; one lstat when
  // nothing changed. A changed file that does not load leaves the list as
  // it was: that is logged once, and that state of the file is not read
  // again until it changes once more.
  void Refresh();

  // Changes refused because the file could not be written (or read again)
  // since the store was made.
  std::uint64_t SaveFailures() const { return save_failures.load(std::memory_order_relaxed); }
  // Whether a change would be saved: not while the last change failed to
  // be saved (until one succeeds), while the file changed into one that
  // does not load, or while the folder refuses writes.
  AccountStorage Storage() const;
  // Logs each such failure too (the server does; a command line reports
  // them itself). Call before the store is shared.
  void LogStorageFailures() { log_failures = true; }

 private:
  // A change with its arguments checked first and its outcome noted.
  using Change = bool (AccountStore::*)(const std::string&, const std::string&, AccountError&,
                                        std::string&);
  bool RunChange(Change change, const std::string& nickname, const std::string& verifier,
                 AccountError& error, std::string& message);
  bool AddChecked(const std::string& nickname, const std::string& verifier, AccountError& error,
                  std::string& message);
  bool ResetChecked(const std::string& nickname, const std::string& verifier,
                    AccountError& error, std::string& message);
  // Counts, logs and remembers a storage failure; a success clears it.
  void NoteOutcome(AccountError error, const std::string& message, int system_error);

  // Creates the directory, takes the file lock, then `lock` on the store's
  // mutex, and brings the list up to date with the file; on failure `error`
  // is StorageFailure and `message` says why.
  bool BeginChange(AccountsFileLock& file_lock, std::unique_lock<std::mutex>& lock,
                   AccountError& error, std::string& message);
  bool SaveLocked(std::string& error);
  Account* FindLocked(const std::string& normalized);

  std::string path;
  mutable std::mutex mutex;
  std::vector<Account> accounts;
  // The file as this store last read or wrote it.
  AccountsFileIdentity disk_file;
  // The file as Refresh last failed to read it; State::Absent when none.
  AccountsFileIdentity unreadable_file{AccountsFileIdentity::State::Absent};
  // Guards the two texts below; taken after `mutex` at times, never before.
  mutable std::mutex storage_mutex;
  std::string failed_change;      // the last change's storage failure
  std::string unreadable_reason;  // why the changed file did not load
  std::atomic<std::uint64_t> save_failures{0};
  bool log_failures = false;
};

}  // namespace krv
