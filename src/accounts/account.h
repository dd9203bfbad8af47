// Accounts: a nickname bound to a verifier, the lower-case hex SHA-256 of
// a token only the user keeps. The rules here are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace krv {

struct Account {
  std::string nickname;       // normalised (ASCII lower case), 3 to 24 bytes
  std::string verifier_hash;  // 64 lower-case hex digits
  std::string created_at;     // "%Y-%m-%dT%H:%M:%SZ" in UTC
};

enum class AccountError { Ok = 0, InvalidData = 1, NicknameTaken = 2, NotFound = 3, StorageFailure = 4 };

std::string AccountErrorText(AccountError error);

bool IsValidNickname(std::string_view text);
std::string NormalizeNickname(std::string_view text);
bool IsValidVerifier(std::string_view text);

}  // namespace krv
