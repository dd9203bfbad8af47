// The account command line: `--adduser NICK` registers a nickname with a
// fresh token, `--passwd NICK` gives an existing one a new token,
// `--deluser NICK` removes an account, and `--list-users` prints every
// nickname with its creation time (never a verifier). A token is printed
// once, after the accounts file was saved; only its verifier is stored.
// Changes follow the file's rules: its lock, an atomic replace, its owner
// kept, so they may run while the server runs.
#pragma once

#include <string>

namespace krv {

// `mode` is "--adduser", "--passwd", "--deluser" or "--list-users" (whose
// nickname is ignored). Returns the process exit status: 0 success, 1
// operation failure, 2 invalid invocation.
int RunAccountCommand(const std::string& mode, const std::string& nickname,
                      const std::string& accounts_file);

}  // namespace krv
