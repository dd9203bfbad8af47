// The account command line: `--adduser NICK` registers a nickname with a
// fresh token, `--passwd NICK` gives an existing one a new token. The token
// is printed once, after the accounts file was saved; only its verifier is
// stored.
#pragma once

#include <string>

namespace krv {

// Returns the process exit status: 0 success, 1 operation failure, 2 invalid
// invocation.
int RunAccountCommand(const std::string& mode, const std::string& nickname,
                      const std::string& accounts_file);

}  // namespace krv
