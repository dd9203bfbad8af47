#include "main/account_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "crypto/crypto.h"

namespace krv {

namespace {

// Reads the store's file, saying why it could not.
bool LoadStore(AccountStore& store) {
  std::string load_error;
  if (store.Load(load_error)) return true;
  std::fprintf(stderr, "falha ao carregar contas: %s\n", load_error.c_str());
  return false;
}

// Nicknames and creation times, one account a line, in file order.
int ListUsers(const std::string& accounts_file) {
  if (accounts_file.empty()) {
    std::fputs("--accounts-file é obrigatório\n", stderr);
    return 2;
  }
  AccountStore store(accounts_file);
  if (!LoadStore(store)) return 1;
  for (const Account& account : store.List()) {
    std::printf("%s %s\n", account.nickname.c_str(), account.created_at.c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "--list-users: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int RunAccountCommand(const std::string& mode, const std::string& nickname,
                      const std::string& accounts_file) {
  if (mode == "--list-users") return ListUsers(accounts_file);
  // The nickname is checked before anything touches the file system, so a
  // mistyped name never creates the accounts directory.
  if (!IsValidNickname(nickname)) {
    std::fputs("apelido inválido: use 3-24 letras, números, ponto, hífen ou sublinhado\n", stderr);
    return 2;
  }
  if (accounts_file.empty()) {
    std::fputs("--accounts-file é obrigatório para cadastro\n", stderr);
    return 2;
  }
  AccountStore store(accounts_file);
  if (!LoadStore(store)) return 1;
  if (mode == "--deluser") {
    AccountError error = AccountError::Ok;
    std::string message;
    if (!store.Remove(nickname, error, message)) {
      if (message.empty()) message = AccountErrorText(error);
      std::fprintf(stderr, "%s: %s\n", mode.c_str(), message.c_str());
      return 1;
    }
    std::printf("apelido removido: %s\n", NormalizeNickname(nickname).c_str());
    return 0;
  }
  std::string token;
  std::string random_error;
  if (!GenerateToken(token, random_error)) {
    std::fprintf(stderr, "%s: não foi possível gerar o token: %s\n", mode.c_str(),
                 random_error.c_str());
    return 1;
  }
  const std::string verifier = HexLower(Sha256Hash(token));
  AccountError error = AccountError::Ok;
  std::string message;
  const bool done = mode == "--adduser" ? store.Add(nickname, verifier, error, message)
                                        : store.ResetVerifier(nickname, verifier, error, message);
  if (!done) {
    if (message.empty()) message = AccountErrorText(error);
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), message.c_str());
    return 1;
  }
  // Printed only now that the file holds the verifier: a token shown for a
  // failed save would be useless.
  std::printf("apelido: %s\n", NormalizeNickname(nickname).c_str());
  std::printf("token: %s\n", token.c_str());
  std::fputs("Guarde este token agora. Ele não é armazenado pelo servidor e não pode ser "
             "recuperado.\n",
             stdout);
  // A token that never reached the operator is lost: the account exists but
  // nobody can use it, so the run must not end as a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: não foi possível mostrar o token (%s); gere outro com --passwd\n",
                 mode.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace krv
