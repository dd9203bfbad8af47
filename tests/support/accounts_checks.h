// Checks of an accounts file from outside, as a restarted server would see
// it: that it loads and holds given accounts, who owns it, and which
// temporary files of writers lie beside it.
#pragma once

#include <sys/types.h>

#include <ostream>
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

// Who owns a file, and its permission bits.
struct FileOwnership {
  uid_t user = 0;
  gid_t group = 0;
  mode_t mode = 0;
  bool operator==(const FileOwnership&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FileOwnership& ownership);

// The ownership of the path itself (not of a link's target).
FileOwnership FileOwnershipOf(const std::string& path);

// The names beside the accounts file that a save creates and renames
// ("accounts.json.tmp.PID").
std::set<std::string> TemporaryAccountsFiles(const std::string& path);

}  // namespace krv::test
