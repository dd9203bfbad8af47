#include "accounts/account.h"

#include <cctype>

#include "crypto/crypto.h"

namespace krv {

std::string AccountErrorText(AccountError error) {
  switch (error) {
    case AccountError::Ok: return "ok";
    case AccountError::InvalidData: return "dados inválidos";
    case AccountError::NicknameTaken: return "apelido já cadastrado";
    case AccountError::NotFound: return "apelido não encontrado";
    case AccountError::StorageFailure: return "falha de armazenamento";
  }
  return "erro";
}

bool IsValidNickname(std::string_view text) {
  if (text.size() < 3 || text.size() > 24) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The process never leaves the "C" locale, so isalnum accepts ASCII
    // letters and digits only and every byte of 0x80 or above is refused.
    if (std::isalnum(byte) == 0 && byte != '-' && byte != '.' && byte != '_') return false;
  }
  return true;
}

std::string NormalizeNickname(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool IsValidVerifier(std::string_view text) { return IsLowerHex(text, 32); }

}  // namespace krv
