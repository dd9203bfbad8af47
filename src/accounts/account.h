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

// The fixed Portuguese text of an outcome; "erro" for values outside the
// enumeration.
std::string AccountErrorText(AccountError error);

// 3 to 24 bytes, each an ASCII letter or digit, "-", "." or "_".
bool IsValidNickname(std::string_view text);
// ASCII upper-case letters lowered, every other byte kept: the form in which
// nicknames are compared and stored.
std::string NormalizeNickname(std::string_view text);
// Exactly 64 lower-case hex digits (IsLowerHex of 32 bytes); never folded.
bool IsValidVerifier(std::string_view text);

}  // namespace krv
