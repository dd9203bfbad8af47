#include "accounts/account.h"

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
  (void)text;
  return false;
}

std::string NormalizeNickname(std::string_view text) { return std::string(text); }

bool IsValidVerifier(std::string_view text) { return IsLowerHex(text, 32); }

}  // namespace krv
