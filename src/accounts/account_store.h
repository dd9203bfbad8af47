// The account registry: an in-memory list of accounts read from a JSON file
// and rewritten in full, atomically, after every change. One lock serialises
// every operation, file writes included.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account.h"

namespace krv {

class AccountStore {
 public:
  explicit AccountStore(std::string path);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Replaces the list with the file's accounts; a missing file is an empty
  // store. On failure `error` holds the reason.
  bool Load(std::string& error);
  bool Add(const std::string& nickname, const std::string& verifier, AccountError& error,
           std::string& message);
  bool ResetVerifier(const std::string& nickname, const std::string& verifier,
                     AccountError& error, std::string& message);
  bool Find(const std::string& nickname, Account& out) const;
  std::size_t Count() const;

 private:
  bool SaveLocked(std::string& error);

  std::string path;
  mutable std::mutex mutex;
  std::vector<Account> accounts;
};

}  // namespace krv
