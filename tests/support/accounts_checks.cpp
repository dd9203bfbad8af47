/*
 * Reads accounts files and their directory entries and changes none of them itself. Account
 * contents go through AccountStore, while ownership and leftover names come straight from the file
 * system.
 */
#include "support/accounts_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "accounts/account_store.h"
#include "crypto/crypto.h"

namespace krv::test {

std::string VerifierOf(const std::string& token) { return HexLower(Sha256Hash(token)); }

void ExpectAccountsFileHolds(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& accounts) {
  AccountStore store(path);
  std::string error;
  // ASSERT leaves only this function, so the calling test carries on after a failure.
  ASSERT_TRUE(store.Load(error)) << path << ": " << error;
  for (const auto& [nickname, token] : accounts) {
    Account account;
    ASSERT_TRUE(store.Find(nickname, account)) << nickname << " is missing from " << path;
    EXPECT_EQ(account.verifier_hash, VerifierOf(token)) << nickname;
  }
}

std::ostream& operator<<(std::ostream& out, const FileOwnership& ownership) {
  // std::oct stays set on a stream, so std::dec must follow or later numbers would print in octal.
  return out << "user " << ownership.user << ", group " << ownership.group << ", mode 0"
             << std::oct << ownership.mode << std::dec;
}

FileOwnership FileOwnershipOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits. If lstat failed, the result is all zeros, beside the
  // recorded failure.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::set<std::string> TemporaryAccountsFiles(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".tmp.";
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace krv::test
