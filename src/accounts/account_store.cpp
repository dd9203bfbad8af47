// Placeholder until the store lands: every operation reports a storage
// failure.
#include "accounts/account_store.h"

namespace krv {

AccountStore::AccountStore(std::string path) : path(std::move(path)) {}

bool AccountStore::Load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex);
  accounts.clear();
  error.clear();
  return true;
}

bool AccountStore::Add(const std::string&, const std::string&, AccountError& error,
                       std::string& message) {
  error = AccountError::StorageFailure;
  message = "falha de armazenamento";
  return false;
}

bool AccountStore::ResetVerifier(const std::string&, const std::string&, AccountError& error,
                                 std::string& message) {
  error = AccountError::StorageFailure;
  message = "falha de armazenamento";
  return false;
}

bool AccountStore::Find(const std::string&, Account&) const { return false; }

std::size_t AccountStore::Count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return accounts.size();
}

bool AccountStore::SaveLocked(std::string& error) {
  error = "falha ao salvar accounts.json";
  return false;
}

}  // namespace krv
