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

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/accounts_file.h"

namespace krv {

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

 private:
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
};

}  // namespace krv
