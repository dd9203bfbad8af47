// The ban file on disk, in a temporary directory: a save replaces it whole
// (mode 0600, no temporary file left) and loads back; a missing file is no
// bans; a link, a directory, an oversized or malformed file is refused and
// leaves the list given in untouched.
#include "bans/ban_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace krv::test {
namespace {

std::vector<Ban> TwoBans() {
  std::vector<Ban> bans(2);
  std::string error;
  EXPECT_TRUE(ParseBanTarget("198.51.100.0/24", bans[0].target, error));
  EXPECT_TRUE(ParseBanTarget("uid:77", bans[1].target, error));
  bans[0].created = bans[1].created = 1800000000;
  bans[0].expires = 1900000000;
  bans[1].reason = "trapaça";
  return bans;
}

TEST(BanFile, LivesBesideTheAccountsFile) {
  EXPECT_EQ(BanFilePath("/var/lib/krvserv/accounts.json"), "/var/lib/krvserv/bans.txt");
  EXPECT_EQ(BanFilePath("accounts.json"), "bans.txt");
}

TEST(BanFile, SaveReplacesTheFileWholeAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.File("state/bans.txt");
  std::vector<Ban> loaded;
  std::string error;
  ASSERT_TRUE(LoadBanFile(path, 1800000000, loaded, error)) << error;  // none yet
  EXPECT_TRUE(loaded.empty());

  ASSERT_TRUE(SaveBanFile(path, TwoBans(), error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("state"))) {
    EXPECT_EQ(entry.path().filename(), "bans.txt") << "left behind: " << entry.path();
  }
  ASSERT_TRUE(LoadBanFile(path, 1800000000, loaded, error)) << error;
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].reason, "trapaça");
  // Read after the first ban's end, only the second is left.
  ASSERT_TRUE(LoadBanFile(path, 1900000000, loaded, error)) << error;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(BanTargetText(loaded[0].target), "uid:77");
}

TEST(BanFile, RefusesWhatItMustNotReadAndKeepsTheListGiven) {
  TempDir dir;
  WriteFile(dir.File("real.txt"), "uid:5 2027-01-01T00:00:00Z -\n");
  ASSERT_EQ(::symlink(dir.File("real.txt").c_str(), dir.File("link.txt").c_str()), 0);
  std::filesystem::create_directory(dir.File("dir.txt"));
  WriteFile(dir.File("bad.txt"), "uid:5 2027-01-01T00:00:00Z -\nnão é um ban\n");
  WriteFile(dir.File("huge.txt"), std::string(kMaxBanFileBytes + 1, '#'));
  for (const char* name : {"link.txt", "dir.txt", "bad.txt", "huge.txt"}) {
    std::vector<Ban> kept = TwoBans();
    std::string error;
    EXPECT_FALSE(LoadBanFile(dir.File(name), 0, kept, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_EQ(kept.size(), 2u) << name;
  }
  std::vector<Ban> loaded;
  std::string error;
  EXPECT_FALSE(LoadBanFile(dir.File("bad.txt"), 0, loaded, error));
  EXPECT_EQ(error.rfind("linha 2: ", 0), 0u) << error;
}

TEST(BanFile, AFailedSaveLeavesTheFileAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory anyway";
  TempDir dir;
  const std::string path = dir.File("bans.txt");
  std::string error;
  ASSERT_TRUE(SaveBanFile(path, TwoBans(), error)) << error;
  const std::string before = ReadFile(path);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  EXPECT_FALSE(SaveBanFile(path, {}, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
}  // namespace krv::test
