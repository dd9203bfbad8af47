// Checks of an accounts file from outside, as a restarted server would see
// it: that it loads and holds given accounts, and which temporary files of
// writers lie beside it.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace krv::test {

// The lower-case hex SHA-256 of a token's text: what the file stores.
std::string VerifierOf(const std::string& token);

// Loads the file with a fresh store and checks that every (nickname, token)
// is there with the token's verifier.
void ExpectAccountsFileHolds(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& accounts);

// The names beside the accounts file that a save creates and renames
// ("accounts.json.tmp.PID").
std::set<std::string> TemporaryAccountsFiles(const std::string& path);

}  // namespace krv::test
