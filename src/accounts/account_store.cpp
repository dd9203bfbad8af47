#include "accounts/account_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "crypto/crypto.h"
#include "log/log.h"

namespace krv {

namespace {

constexpr const char* kInvalidArguments = "apelido ou verifier inválido";

std::string CurrentUtcTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&now, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return text;
}

// Every change starts from a clean outcome and refuses bad arguments before
// any lock is taken.
bool AcceptChangeArguments(const std::string& nickname, const std::string& verifier,
                           AccountError& error, std::string& message) {
  error = AccountError::Ok;
  message.clear();
  if (IsValidNickname(nickname) && IsLowerHex(verifier, 32)) return true;
  error = AccountError::InvalidData;
  message = kInvalidArguments;
  return false;
}

}  // namespace

AccountStore::AccountStore(std::string path) : path(std::move(path)) {}

bool AccountStore::Load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex);
  accounts.clear();
  unreadable_file = AccountsFileIdentity{AccountsFileIdentity::State::Absent};
  return ReadAccountsFile(path, accounts, disk_file, error);
}

bool AccountStore::RunChange(Change change, const std::string& nickname,
                             const std::string& verifier, AccountError& error,
                             std::string& message) {
  if (!AcceptChangeArguments(nickname, verifier, error, message)) return false;
  // The system's error of a failed save is the last one a call set.
  errno = 0;
  const bool changed = (this->*change)(nickname, verifier, error, message);
  NoteOutcome(error, message, errno);
  return changed;
}

bool AccountStore::Add(const std::string& nickname, const std::string& verifier,
                       AccountError& error, std::string& message) {
  return RunChange(&AccountStore::AddChecked, nickname, verifier, error, message);
}

bool AccountStore::AddChecked(const std::string& nickname, const std::string& verifier,
                              AccountError& error, std::string& message) {
  AccountsFileLock file_lock;
  std::unique_lock<std::mutex> lock;
  if (!BeginChange(file_lock, lock, error, message)) return false;
  const std::string normalized = NormalizeNickname(nickname);
  if (FindLocked(normalized) != nullptr) {
    error = AccountError::NicknameTaken;
    message = "apelido já cadastrado";
    return false;
  }
  accounts.push_back(Account{normalized, verifier, CurrentUtcTime()});
  if (!SaveLocked(message)) {
    accounts.pop_back();
    error = AccountError::StorageFailure;
    return false;
  }
  return true;
}

bool AccountStore::ResetVerifier(const std::string& nickname, const std::string& verifier,
                                 AccountError& error, std::string& message) {
  return RunChange(&AccountStore::ResetChecked, nickname, verifier, error, message);
}

bool AccountStore::ResetChecked(const std::string& nickname, const std::string& verifier,
                                AccountError& error, std::string& message) {
  AccountsFileLock file_lock;
  std::unique_lock<std::mutex> lock;
  if (!BeginChange(file_lock, lock, error, message)) return false;
  Account* account = FindLocked(NormalizeNickname(nickname));
  if (account == nullptr) {
    error = AccountError::NotFound;
    message = "apelido não encontrado";
    return false;
  }
  std::string old_verifier = std::exchange(account->verifier_hash, verifier);
  if (!SaveLocked(message)) {
    account->verifier_hash = std::move(old_verifier);
    error = AccountError::StorageFailure;
    return false;
  }
  return true;
}

bool AccountStore::Remove(const std::string& nickname, AccountError& error,
                          std::string& message) {
  error = AccountError::Ok;
  message.clear();
  if (!IsValidNickname(nickname)) {
    error = AccountError::InvalidData;
    message = "apelido inválido";
    return false;
  }
  AccountsFileLock file_lock;
  std::unique_lock<std::mutex> lock;
  if (!BeginChange(file_lock, lock, error, message)) return false;
  const std::string normalized = NormalizeNickname(nickname);
  const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& account) {
    return account.nickname == normalized;
  });
  if (it == accounts.end()) {
    error = AccountError::NotFound;
    message = "apelido não encontrado";
    return false;
  }
  const auto position = it - accounts.begin();
  Account removed = std::move(*it);
  accounts.erase(it);
  if (!SaveLocked(message)) {
    accounts.insert(accounts.begin() + position, std::move(removed));
    error = AccountError::StorageFailure;
    return false;
  }
  return true;
}

std::vector<Account> AccountStore::List() const {
  std::lock_guard<std::mutex> lock(mutex);
  return accounts;
}

bool AccountStore::Find(const std::string& nickname, Account& out) const {
  const std::string normalized = NormalizeNickname(nickname);
  std::lock_guard<std::mutex> lock(mutex);
  for (const Account& account : accounts) {
    if (account.nickname == normalized) {
      out = account;
      return true;
    }
  }
  return false;
}

std::size_t AccountStore::Count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return accounts.size();
}

void AccountStore::Refresh() {
  using State = AccountsFileIdentity::State;
  std::lock_guard<std::mutex> lock(mutex);
  const AccountsFileIdentity now = CurrentAccountsFileIdentity(path);
  if (SameAccountsFile(disk_file, now)) return;
  // A file that failed once is not read again on every request while it
  // stays as it is; a path that cannot even be examined counts as one state.
  const bool both_unknown = now.state == State::Unknown && unreadable_file.state == State::Unknown;
  if (both_unknown || (now.state == State::Present && SameAccountsFile(unreadable_file, now))) {
    return;
  }
  std::vector<Account> fresh;
  AccountsFileIdentity identity;
  std::string error;
  if (!ReadAccountsFile(path, fresh, identity, error)) {
    unreadable_file = now;
    {
      std::lock_guard<std::mutex> storage_lock(storage_mutex);
      unreadable_reason = error;
    }
    LogWarning("accounts.json mudou e não pôde ser relido: %s; seguem valendo as contas lidas "
               "antes (total: %zu)",
               error.c_str(), accounts.size());
    return;
  }
  accounts = std::move(fresh);
  disk_file = identity;
  unreadable_file = AccountsFileIdentity{State::Absent};
  std::lock_guard<std::mutex> storage_lock(storage_mutex);
  unreadable_reason.clear();
}

void AccountStore::NoteOutcome(AccountError error, const std::string& message, int system_error) {
  std::lock_guard<std::mutex> storage_lock(storage_mutex);
  if (error == AccountError::Ok) {
    failed_change.clear();
    unreadable_reason.clear();
    return;
  }
  if (error != AccountError::StorageFailure) return;
  save_failures.fetch_add(1, std::memory_order_relaxed);
  failed_change = message;
  if (system_error != 0) {
    failed_change += ": ";
    failed_change += std::strerror(system_error);
  }
  if (log_failures) LogFailure("contas não gravadas em %s: %s", path.c_str(), failed_change.c_str());
}

AccountStorage AccountStore::Storage() const {
  {
    std::lock_guard<std::mutex> storage_lock(storage_mutex);
    if (!failed_change.empty()) return {false, failed_change};
    if (!unreadable_reason.empty()) return {false, unreadable_reason};
  }
  // A folder that refuses writes fails every change before one is tried.
  // A folder not there yet is made by the first change.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const char* folder = parent.empty() ? "." : parent.c_str();
  if (::access(folder, W_OK) != 0 && errno != ENOENT) {
    AccountStorage refused{false, "sem permissão de escrita em "};
    refused.reason.append(folder).append(": ").append(std::strerror(errno));
    return refused;
  }
  return {true, {}};
}

bool AccountStore::BeginChange(AccountsFileLock& file_lock, std::unique_lock<std::mutex>& lock,
                               AccountError& error, std::string& message) {
  // The file lock comes first and without the store's lock, so that while
  // another process holds it only changes wait; Count and Find do not.
  // The owner is checked before the lock file is made: a process that may
  // not keep the file's owner must leave nothing behind, not even a lock
  // file that its owner could not open.
  AccountsFileOwner owner;
  if (!CreateAccountsDirectory(path, message) || !AccountsFileOwnerToKeep(path, owner, message) ||
      !file_lock.Acquire(path, owner, message)) {
    error = AccountError::StorageFailure;
    return false;
  }
  lock = std::unique_lock<std::mutex>(mutex);
  if (SameAccountsFile(disk_file, CurrentAccountsFileIdentity(path))) return true;
  // Another process replaced the file since this store last saw it: take its
  // accounts in before changing anything. A failed read leaves the list as
  // it was and nothing is written.
  std::vector<Account> fresh;
  AccountsFileIdentity identity;
  if (!ReadAccountsFile(path, fresh, identity, message)) {
    error = AccountError::StorageFailure;
    return false;
  }
  accounts = std::move(fresh);
  disk_file = identity;
  return true;
}

bool AccountStore::SaveLocked(std::string& error) {
  const std::string text = FormatAccountsText(accounts);
  // A file over the read limit would stop every later start and every
  // account command, so such a change is refused before anything is
  // written; the file on disk is still the one this store knows.
  if (text.size() > kAccountsFileLimit) {
    error = kAccountsFileFullText;
    return false;
  }
  if (ReplaceAccountsFile(path, text, disk_file, error)) return true;
  // After a failed save the file may or may not hold the change; the next
  // change reads it again.
  disk_file = AccountsFileIdentity{};
  return false;
}

Account* AccountStore::FindLocked(const std::string& normalized) {
  for (Account& account : accounts) {
    if (account.nickname == normalized) return &account;
  }
  return nullptr;
}

}  // namespace krv
