// The account store on real files in a temporary directory: what it reads,
// exactly what it writes, how it fails, and how two stores (or processes)
// sharing one file keep each other's changes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/accounts_file.h"
#include "support/accounts_checks.h"
#include "support/file_lock.h"
#include "support/process.h"
#include "support/syscall_filter.h"

namespace krv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kV1(64, 'a');
const std::string kV2(64, 'b');
const std::string kV3 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kTime = "2024-05-01T12:00:00Z";

std::string Element(const std::string& nickname, const std::string& verifier = kV1,
                    const std::string& created = kTime) {
  return "{\"apelido\":\"" + nickname + "\",\"verifier_hash\":\"" + verifier +
         "\",\"criado_em\":\"" + created + "\"}";
}

std::string Line(const std::string& nickname, const std::string& verifier = kV1,
                 const std::string& created = kTime) {
  return "  " + Element(nickname, verifier, created);
}

struct StatSnapshot {
  ino_t inode;
  off_t size;
  timespec modified;
  mode_t mode;
};

StatSnapshot Snapshot(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size, st.st_mtim, st.st_mode & 07777};
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

struct LoadCase {
  const char* what;
  std::string text;
  const char* error;  // nullptr: loads
  std::size_t count;
};

TEST(AccountStoreLoad, FileTexts) {
  const std::string e1 = Element("ana");
  const std::string e2 = Element("bia", kV2);
  const LoadCase cases[] = {
      {"empty array", "[]", nullptr, 0},
      {"empty array over several lines", " \r\n [ \n\t ] \n\n", nullptr, 0},
      {"the written format", "[\n  " + e1 + ",\n  " + e2 + "\n]\n", nullptr, 2},
      {"compact", "[" + e1 + "," + e2 + "]", nullptr, 2},
      {"members in another order",
       "[{\"criado_em\":\"x\", \"verifier_hash\":\"" + kV1 + "\" , \"apelido\":\"ana\"}]",
       nullptr, 1},
      {"escaped nickname", "[" + Element("an\\u0061") + "]", nullptr, 1},
      {"creation time of 1 byte", "[" + Element("ana", kV1, "x") + "]", nullptr, 1},
      {"creation time of 32 bytes", "[" + Element("ana", kV1, std::string(32, 't')) + "]",
       nullptr, 1},
      {"empty text", "", "accounts.json inválido", 0},
      {"whitespace only", " \n\t ", "accounts.json inválido", 0},
      {"trailing byte", "[]x", "accounts.json inválido", 0},
      {"an object", "{}", "accounts.json inválido", 0},
      {"an empty element", "[{}]", "accounts.json inválido", 0},
      {"unclosed array", "[" + e1, "accounts.json inválido", 1},
      {"unclosed empty array", "[", "accounts.json inválido", 0},
      {"trailing comma", "[" + e1 + ",]", "accounts.json inválido", 1},
      {"missing comma", "[" + e1 + " " + e2 + "]", "accounts.json inválido", 1},
      {"second array", "[" + e1 + "][]", "accounts.json inválido", 1},
      {"a string element", "[\"ana\"]", "accounts.json inválido", 0},
      {"fourth member",
       "[{\"apelido\":\"ana\",\"verifier_hash\":\"" + kV1 +
           "\",\"criado_em\":\"x\",\"extra\":\"y\"}]",
       "accounts.json inválido", 0},
      {"numeric value",
       "[{\"apelido\":\"ana\",\"verifier_hash\":\"" + kV1 + "\",\"criado_em\":1}]",
       "accounts.json inválido", 0},
      {"missing creation time", "[{\"apelido\":\"ana\",\"verifier_hash\":\"" + kV1 + "\"}]",
       "accounts.json inválido", 0},
      {"wrong member name",
       "[{\"apelido\":\"ana\",\"verifier\":\"" + kV1 + "\",\"criado_em\":\"x\"}]",
       "accounts.json inválido", 0},
      {"duplicate member",
       "[{\"apelido\":\"ana\",\"apelido\":\"bia\",\"verifier_hash\":\"" + kV1 + "\"}]",
       "accounts.json inválido", 0},
      {"short nickname", "[" + Element("ab") + "]", "accounts.json inválido", 0},
      {"nickname with a space", "[" + Element("a na") + "]", "accounts.json inválido", 0},
      {"upper-case verifier", "[" + Element("ana", std::string(64, 'A')) + "]",
       "accounts.json inválido", 0},
      {"short verifier", "[" + Element("ana", kV1.substr(1)) + "]", "accounts.json inválido", 0},
      {"empty creation time", "[" + Element("ana", kV1, "") + "]", "accounts.json inválido", 0},
      {"creation time of 33 bytes", "[" + Element("ana", kV1, std::string(33, 't')) + "]",
       "accounts.json inválido", 0},
      {"form feed between tokens", "[\f]", "accounts.json inválido", 0},
      {"nicknames differing in case", "[" + Element("Ana") + "," + Element("ana", kV2) + "]",
       "accounts.json contém apelido duplicado", 1},
      {"bad element after good ones", "[" + e1 + "," + e2 + ",{}]", "accounts.json inválido", 2},
  };
  for (const LoadCase& c : cases) {
    TempDir dir;
    const std::string path = dir.File("accounts.json");
    WriteFile(path, c.text);
    AccountStore store(path);
    std::string error;
    const bool ok = store.Load(error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.what << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(store.Count(), c.count) << c.what;
  }
}

TEST(AccountStoreLoad, MissingFileIsAnEmptyStore) {
  TempDir dir;
  AccountStore store(dir.File("nowhere/accounts.json"));
  std::string error;
  EXPECT_TRUE(store.Load(error)) << error;
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
}

TEST(AccountStoreLoad, RefusesASymbolicLink) {
  TempDir dir;
  WriteFile(dir.File("real.json"), "[" + Element("ana") + "]");
  ASSERT_EQ(::symlink(dir.File("real.json").c_str(), dir.File("accounts.json").c_str()), 0);
  AccountStore store(dir.File("accounts.json"));
  std::string error;
  EXPECT_FALSE(store.Load(error));
  EXPECT_EQ(error, "não foi possível abrir accounts.json");
  EXPECT_EQ(store.Count(), 0u);
}

TEST(AccountStoreLoad, DirectoryAtThePathIsAReadFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("accounts.json"));
  AccountStore store(dir.File("accounts.json"));
  std::string error;
  EXPECT_FALSE(store.Load(error));
  EXPECT_EQ(error, "falha ao ler accounts.json");
}

TEST(AccountStoreLoad, SizeLimitIsSixteenMebibytes) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  const std::string body = "[" + Element("ana") + "]";
  WriteFile(path, body + std::string(kAccountsFileLimit - body.size(), ' '));
  AccountStore store(path);
  std::string error;
  EXPECT_TRUE(store.Load(error)) << error;
  EXPECT_EQ(store.Count(), 1u);
  WriteFile(path, body + std::string(kAccountsFileLimit - body.size() + 1, ' '));
  EXPECT_FALSE(store.Load(error));
  EXPECT_EQ(error, "accounts.json excede o limite");
}

TEST(AccountStoreSave, FirstAddCreatesTheDirectoryAndTheExactFile) {
  TempDir dir;
  const std::string path = dir.File("data/more/accounts.json");
  AccountStore store(path);
  std::string error;
  ASSERT_TRUE(store.Load(error)) << error;
  AccountError code = AccountError::NotFound;
  std::string message = "stale";
  ASSERT_TRUE(store.Add("Mestre_X", kV3, code, message)) << message;
  EXPECT_EQ(code, AccountError::Ok);
  EXPECT_EQ(message, "");

  Account account;
  ASSERT_TRUE(store.Find("MESTRE_x", account));
  EXPECT_EQ(account.nickname, "mestre_x");
  EXPECT_EQ(account.verifier_hash, kV3);
  EXPECT_TRUE(std::regex_match(account.created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << account.created_at;
  EXPECT_EQ(ReadFile(path), "[\n" + Line("mestre_x", kV3, account.created_at) + "\n]\n");
  EXPECT_EQ(Snapshot(path).mode, 0600u);
  EXPECT_EQ(Snapshot(path + ".lock").mode & 0077, 0u);
  // Nothing else is left beside the file: no temporary file.
  EXPECT_EQ(Entries(dir.File("data/more")),
            (std::set<std::string>{"accounts.json", "accounts.json.lock"}));
}

TEST(AccountStoreSave, KeepsFileOrderAndWritesNicknamesLowered) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  WriteFile(path, "[" + Element("ZETA", kV1, "old") + ",\n" + Element("Alfa", kV2) + "]");
  AccountStore store(path);
  std::string error;
  ASSERT_TRUE(store.Load(error)) << error;
  AccountError code;
  std::string message;
  ASSERT_TRUE(store.ResetVerifier("zeta", kV3, code, message)) << message;
  EXPECT_EQ(ReadFile(path), "[\n" + Line("zeta", kV3, "old") + ",\n" + Line("alfa", kV2) + "\n]\n");
  EXPECT_EQ(FormatAccountsText({}), "[\n]\n");
}

TEST(AccountStoreSave, EscapesWhatItWrites) {
  const std::vector<Account> accounts = {{"ana", kV1, "a\"b\\c\x01"}};
  EXPECT_EQ(FormatAccountsText(accounts), "[\n" + Line("ana", kV1, "a\\\"b\\\\c\\u0001") + "\n]\n");
  std::vector<Account> back;
  std::string error;
  ASSERT_TRUE(ParseAccountsText(FormatAccountsText(accounts), back, error)) << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].created_at, accounts[0].created_at);
}

// A store loaded from a file that holds "ana" alone.
class StoreHoldingAna : public ::testing::Test {
 protected:
  StoreHoldingAna() {
    WriteFile(path, "[" + Element("ana") + "]");
    std::string error;
    EXPECT_TRUE(store.Load(error)) << error;
  }

  TempDir dir;
  const std::string path = dir.File("accounts.json");
  AccountStore store{path};
};

TEST_F(StoreHoldingAna, RefusalsLeaveListAndFileAsTheyWere) {
  const std::string before = ReadFile(path);
  const StatSnapshot stat_before = Snapshot(path);

  const struct {
    const char* what;
    bool add;
    std::string nickname;
    std::string verifier;
    AccountError code;
    const char* message;
  } cases[] = {
      {"taken in other case", true, "ANA", kV2, AccountError::NicknameTaken,
       "apelido já cadastrado"},
      {"upper-case verifier", true, "bia", std::string(64, 'B'), AccountError::InvalidData,
       "apelido ou verifier inválido"},
      {"short nickname", true, "bi", kV2, AccountError::InvalidData,
       "apelido ou verifier inválido"},
      {"nickname not ASCII", true, "joão", kV2, AccountError::InvalidData,
       "apelido ou verifier inválido"},
      {"reset of an absent nickname", false, "bia", kV2, AccountError::NotFound,
       "apelido não encontrado"},
      {"reset with a bad verifier", false, "ana", kV2.substr(2), AccountError::InvalidData,
       "apelido ou verifier inválido"},
  };
  for (const auto& c : cases) {
    AccountError code = AccountError::Ok;
    std::string message;
    const bool ok = c.add ? store.Add(c.nickname, c.verifier, code, message)
                          : store.ResetVerifier(c.nickname, c.verifier, code, message);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  EXPECT_EQ(store.Count(), 1u);
  Account account;
  ASSERT_TRUE(store.Find("ana", account));
  EXPECT_EQ(account.verifier_hash, kV1);
  EXPECT_EQ(ReadFile(path), before);
  const StatSnapshot stat_after = Snapshot(path);
  EXPECT_EQ(stat_after.inode, stat_before.inode);
  EXPECT_EQ(stat_after.modified.tv_nsec, stat_before.modified.tv_nsec);
}

TEST(AccountStoreChange, ResetKeepsTheCreationTime) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  WriteFile(path, "[" + Element("ana", kV1, "1999-01-01T00:00:00Z") + "]");
  AccountStore store(path);
  std::string error;
  ASSERT_TRUE(store.Load(error)) << error;
  AccountError code;
  std::string message;
  ASSERT_TRUE(store.ResetVerifier("Ana", kV2, code, message)) << message;
  Account account;
  ASSERT_TRUE(store.Find("ana", account));
  EXPECT_EQ(account.verifier_hash, kV2);
  EXPECT_EQ(account.created_at, "1999-01-01T00:00:00Z");
  EXPECT_EQ(ReadFile(path), "[\n" + Line("ana", kV2, "1999-01-01T00:00:00Z") + "\n]\n");
}

// Storage failures that hold even for root: something other than a
// directory where the directory must be, a directory where the temporary
// file or the lock file must be created.
TEST(AccountStoreChange, StorageFailuresLeaveListAndFileAsTheyWere) {
  const struct {
    const char* what;
    const char* blocker;  // relative to the temporary directory
    bool blocker_is_file;
    const char* message;
  } cases[] = {
      {"regular file in place of the directory", "data", true,
       "não foi possível criar o diretório de contas"},
      {"directory at the temporary file's path", "data/accounts.json.tmp.PID", false,
       "não foi possível gravar accounts.json"},
      {"directory at the lock file's path", "data/accounts.json.lock", false,
       "não foi possível gravar accounts.json"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("data/accounts.json");
    std::string blocker = dir.File(c.blocker);
    const auto pid_at = blocker.find("PID");
    if (pid_at != std::string::npos) blocker.replace(pid_at, 3, std::to_string(::getpid()));
    const bool with_file = !c.blocker_is_file;
    if (with_file) {
      std::filesystem::create_directory(dir.File("data"));
      WriteFile(path, "[" + Element("ana") + "]");
    }
    AccountStore store(path);
    std::string error;
    ASSERT_TRUE(store.Load(error)) << c.what << ": " << error;
    const std::size_t count = store.Count();
    if (c.blocker_is_file) {
      WriteFile(blocker, "not a directory");
    } else {
      std::filesystem::create_directories(blocker);
    }
    AccountError code = AccountError::Ok;
    std::string message;
    EXPECT_FALSE(store.Add("bia", kV2, code, message)) << c.what;
    EXPECT_EQ(code, AccountError::StorageFailure) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(store.Count(), count) << c.what;
    if (with_file) {
      EXPECT_FALSE(store.ResetVerifier("ana", kV2, code, message)) << c.what;
      EXPECT_EQ(message, c.message) << c.what;
      Account account;
      ASSERT_TRUE(store.Find("ana", account));
      EXPECT_EQ(account.verifier_hash, kV1) << c.what;
      EXPECT_EQ(ReadFile(path), "[" + Element("ana") + "]") << c.what;
    }
  }
}

// Runs `body` in a child process where permission bits bind: a root test
// run drops to the ids of "nobody" (and hands it the directory) first. The
// body returns 0 when everything held, kSkipped when this machine cannot
// stop the process with permission bits, or the number of the failed check.
constexpr int kSkipped = 77;
constexpr unsigned kNobody = 65534;

// Runs `body` in a child process and returns its exit status, or 93 when
// it did not exit.
int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 93;
  return WEXITSTATUS(status);
}

// The same as "nobody" with no supplementary group when the test runs as
// root.
int RunAsNobody(const std::function<int()>& body) {
  return RunInChild([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return 92;
    }
    return body();
  });
}

int RunWithoutPrivileges(const TempDir& dir, const std::function<int()>& body) {
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return 90;
    }
    if (::chown(dir.path().c_str(), kNobody, kNobody) != 0) return 91;
  }
  return RunAsNobody(body);
}

// For a child's body: on a store holding "ana" (verifier kV1) alone, a new
// account and a new verifier both fail as StorageFailure with `refusal`,
// and the list stays as it was. 0 when all held, else the failed check.
int BothChangesFailWith(AccountStore& store, const std::string& refusal) {
  AccountError code;
  std::string message;
  if (store.Add("bia", kV2, code, message)) return 3;
  if (code != AccountError::StorageFailure || message != refusal) return 4;
  if (store.ResetVerifier("ana", kV3, code, message)) return 5;
  if (code != AccountError::StorageFailure || message != refusal) return 6;
  Account ana;
  if (!store.Find("ana", ana) || ana.verifier_hash != kV1 || store.Count() != 1u) return 7;
  return 0;
}

// An accounts file holding "ana" in a directory of its own, whose mode a
// test sets once the store has loaded the file.
class AccountDirectoryMode : public ::testing::Test {
 protected:
  AccountDirectoryMode() {
    std::filesystem::create_directory(data);
    WriteFile(path, "[" + Element("ana") + "]");
  }
  ~AccountDirectoryMode() override { ::chmod(data.c_str(), 0700); }

  // Loads a store, gives the directory `mode` and runs `body` on the store,
  // all without privileges; kSkipped when the mode still grants `access_bit`.
  int RunWithMode(mode_t mode, int access_bit, const std::function<int(AccountStore&)>& body) {
    return RunWithoutPrivileges(dir, [&] {
      AccountStore store(path);
      std::string error;
      if (!store.Load(error)) return 80;
      if (::chmod(data.c_str(), mode) != 0) return 81;
      if (::access(data.c_str(), access_bit) == 0) return kSkipped;
      return body(store);
    });
  }

  TempDir dir;
  const std::string data = dir.File("data");
  const std::string path = data + "/accounts.json";
};

// A directory the process may not write: the lock file cannot be made.
TEST_F(AccountDirectoryMode, UnwritableDirectoryIsAStorageFailure) {
  const int result = RunWithMode(0500, W_OK, [](AccountStore& store) {
    AccountError code;
    std::string message;
    if (store.Add("bia", kV2, code, message)) return 3;
    if (code != AccountError::StorageFailure) return 4;
    if (message != "não foi possível gravar accounts.json") return 5;
    if (store.Count() != 1u) return 6;
    return 0;
  });
  if (result == kSkipped) GTEST_SKIP() << "permission bits do not stop this process";
  EXPECT_EQ(result, 0);
  ::chmod(data.c_str(), 0700);
  EXPECT_EQ(ReadFile(path), "[" + Element("ana") + "]");
}

// A directory the process may write but not read cannot be synchronised
// after the rename; the save fails before anything is written, so a failed
// change never leaves its record in the file.
TEST_F(AccountDirectoryMode, DirectoryThatCannotBeSynchronisedFailsBeforeWriting) {
  const int result = RunWithMode(0300, R_OK, [](AccountStore& store) {
    return BothChangesFailWith(store, "falha ao salvar accounts.json");
  });
  if (result == kSkipped) GTEST_SKIP() << "permission bits do not stop this process";
  EXPECT_EQ(result, 0);
  ::chmod(data.c_str(), 0700);
  EXPECT_EQ(ReadFile(path), "[" + Element("ana") + "]");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp." + std::to_string(::getpid())));
}

using test::FileOwnership;
using test::FileOwnershipOf;

// Whether this process may hand files to "nobody": root, outside a user
// namespace that leaves that id unmapped.
bool MayHandFilesToNobody() {
  if (::geteuid() != 0) return false;
  TempDir probe;
  return ::chown(probe.path().c_str(), kNobody, kNobody) == 0;
}

void GiveTo(const std::string& path, uid_t user, gid_t group, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Root changing a file it does not own, as an account command run as root
// on a service's file does: the new file and the lock file keep the file's
// owner and group, with mode 0600 (whatever the old mode and the umask);
// with no file yet, they take those of the directory.
TEST(AccountStoreOwner, RootKeepsTheOwnerOfTheFileItReplaces) {
  if (!MayHandFilesToNobody()) GTEST_SKIP() << "this process cannot hand files to another user";
  const struct {
    const char* what;
    bool file;         // an accounts file owned by nobody, mode 0644
    bool root_lock;    // a lock file left by root beforehand
    bool nobodys_dir;  // the directory owned by nobody
  } cases[] = {
      {"file of another user", true, false, false},
      {"file of another user, lock file left by root", true, true, false},
      {"no file yet, directory of another user", false, false, true},
  };
  const FileOwnership nobodys{kNobody, kNobody, 0600};
  struct UmaskKept {
    mode_t before;
    ~UmaskKept() { ::umask(before); }
  } umask_kept{::umask(0277)};  // would leave a new file 0400
  for (const auto& c : cases) {
    TempDir dir;
    const std::string data = dir.File("data");
    const std::string path = data + "/accounts.json";
    std::filesystem::create_directory(data);
    if (c.nobodys_dir) GiveTo(data, kNobody, kNobody, 0700);
    if (c.file) {
      WriteFile(path, "[" + Element("ana") + "]");
      GiveTo(path, kNobody, kNobody, 0644);
    }
    if (c.root_lock) WriteFile(path + ".lock", "");
    AccountStore store(path);
    std::string error;
    ASSERT_TRUE(store.Load(error)) << c.what << ": " << error;
    AccountError code;
    std::string message;
    ASSERT_TRUE(store.Add("bia", kV2, code, message)) << c.what << ": " << message;
    EXPECT_EQ(FileOwnershipOf(path), nobodys) << c.what;
    EXPECT_EQ(FileOwnershipOf(path + ".lock").user, kNobody) << c.what;
    ASSERT_TRUE(store.ResetVerifier("bia", kV3, code, message)) << c.what << ": " << message;
    EXPECT_EQ(FileOwnershipOf(path), nobodys) << c.what;
  }
}

// A process other than root on a file whose owner it cannot give a new
// file, in a directory it may write: the change is refused and nothing is
// left behind; a file of another user does not even get a lock file.
TEST(AccountStoreOwner, AnOwnerThatCannotBeKeptRefusesTheChange) {
  if (!MayHandFilesToNobody()) GTEST_SKIP() << "this process cannot hand files to another user";
  const struct {
    const char* what;
    uid_t user;
    gid_t group;
    bool lock_file;  // whether a lock file may be left (of the file's owner)
  } cases[] = {
      {"file of another user", 0, 0, false},
      {"own file in a group the process is not in", kNobody, 0, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    GiveTo(dir.path(), kNobody, kNobody, 0700);
    const std::string path = dir.File("accounts.json");
    const std::string text = "[" + Element("ana") + "]";
    WriteFile(path, text);
    GiveTo(path, c.user, c.group, 0644);
    const std::string refusal = "accounts.json pertence ao usuário " + std::to_string(c.user) +
                                " (grupo " + std::to_string(c.group) +
                                "), que este processo não pode manter como dono; rode como esse "
                                "usuário ou como root";
    const int result = RunAsNobody([&] {
      AccountStore store(path);
      std::string error;
      if (!store.Load(error)) return 80;
      return BothChangesFailWith(store, refusal);
    });
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(ReadFile(path), text) << c.what;
    EXPECT_EQ(FileOwnershipOf(path), (FileOwnership{c.user, c.group, 0644})) << c.what;
    std::set<std::string> left = {"accounts.json"};
    if (c.lock_file) left.insert("accounts.json.lock");
    EXPECT_EQ(Entries(dir.path()), left) << c.what;
  }
}


// A temporary file that did not reach the disk must never replace the file:
// after a power loss the rename could be there without the data, an empty
// file in place of every account.
TEST_F(StoreHoldingAna, ATemporaryFileThatCannotBeFlushedNeverReplacesTheFile) {
  const std::string before = ReadFile(path);
  const int result = RunInChild([&] {
    // Every flush fails with EIO, as on a disk that lost a write.
    if (test::InstallSyscallFilter({{SYS_fsync, SECCOMP_RET_ERRNO | EIO},
                                    {SYS_fdatasync, SECCOMP_RET_ERRNO | EIO}}) < 0) {
      return kSkipped;
    }
    return BothChangesFailWith(store, "falha ao salvar accounts.json");
  });
  if (result == kSkipped) GTEST_SKIP() << "no seccomp filter can be set here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"accounts.json", "accounts.json.lock"}));
}

TEST(AccountStoreShared, ChangesOfAnotherStoreAreKept) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  WriteFile(path, "[" + Element("ana") + "]");
  AccountStore server(path);
  AccountStore other(path);
  std::string error;
  ASSERT_TRUE(server.Load(error)) << error;
  ASSERT_TRUE(other.Load(error)) << error;
  AccountError code;
  std::string message;
  ASSERT_TRUE(other.Add("bia", kV2, code, message)) << message;
  ASSERT_TRUE(other.ResetVerifier("ana", kV3, code, message)) << message;

  // The server has not seen either change; its next change must keep both.
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_FALSE(server.Add("BIA", kV1, code, message));
  EXPECT_EQ(code, AccountError::NicknameTaken);
  ASSERT_TRUE(server.Add("caio", kV1, code, message)) << message;
  EXPECT_EQ(server.Count(), 3u);
  Account ana;
  ASSERT_TRUE(server.Find("ana", ana));
  EXPECT_EQ(ana.verifier_hash, kV3);

  // And the other way round, for a store that was never loaded at all.
  AccountStore fresh(path);
  ASSERT_TRUE(fresh.ResetVerifier("caio", kV2, code, message)) << message;
  EXPECT_EQ(fresh.Count(), 3u);
  ASSERT_TRUE(other.Load(error)) << error;
  Account caio;
  ASSERT_TRUE(other.Find("caio", caio));
  EXPECT_EQ(caio.verifier_hash, kV2);
  EXPECT_EQ(other.Count(), 3u);
}

TEST_F(StoreHoldingAna, AFileThatNoLongerLoadsStopsTheChange) {
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"corrupt", "[" + Element("ana") + ",", "accounts.json inválido"},
      {"duplicate", "[" + Element("ana") + "," + Element("ANA") + "]",
       "accounts.json contém apelido duplicado"},
  };
  for (const auto& c : cases) {
    WriteFile(path + ".new", c.text);
    std::filesystem::rename(path + ".new", path);
    AccountError code;
    std::string message;
    EXPECT_FALSE(store.Add("bia", kV2, code, message)) << c.what;
    EXPECT_EQ(code, AccountError::StorageFailure) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(store.Count(), 1u) << c.what;
    EXPECT_EQ(ReadFile(path), c.text) << c.what;
  }
  // A symbolic link put in the file's place is refused, and its target is
  // never written through it.
  WriteFile(dir.File("elsewhere.json"), "[]");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir.File("elsewhere.json"), path);
  AccountError code;
  std::string message;
  EXPECT_FALSE(store.Add("bia", kV2, code, message));
  EXPECT_EQ(message, "não foi possível abrir accounts.json");
  EXPECT_EQ(ReadFile(dir.File("elsewhere.json")), "[]");
}

// Rewrites the file in place (same inode) with `text`, then gives it the
// modification time `modified`.
void RewriteInPlace(const std::string& path, const std::string& text, const timespec& modified) {
  WriteFile(path, text);
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A reader follows the file: each change, even one that alters only one of
// the file's identity, size and modification time, is read by Refresh. A
// changed file that does not load leaves the list as it was.
TEST_F(StoreHoldingAna, RefreshReadsAFileChangedElsewhere) {
  AccountStore other(path);
  AccountError code;
  std::string message;
  ASSERT_TRUE(other.Add("bia", kV2, code, message)) << message;
  EXPECT_EQ(store.Count(), 1u);
  store.Refresh();
  EXPECT_EQ(store.Count(), 2u);

  const timespec earlier{946684800, 0};
  const timespec later{978307200, 0};
  const struct {
    const char* what;
    std::function<void()> change;
    std::string verifier;  // ana's afterwards
  } cases[] = {
      {"same file, same size, other time",
       [&] { RewriteInPlace(path, "[" + Element("ana", kV3) + "]", earlier); }, kV3},
      {"same file, same time, other size",
       [&] { RewriteInPlace(path, "[ " + Element("ana", kV2) + "]", earlier); }, kV2},
      {"other file, same size, same time",
       [&] {
         RewriteInPlace(path + ".new", "[ " + Element("ana", kV1) + "]", earlier);
         std::filesystem::rename(path + ".new", path);
       },
       kV1},
      {"same file, back to a later time",
       [&] { RewriteInPlace(path, "[ " + Element("ana", kV3) + "]", later); }, kV3},
  };
  for (const auto& c : cases) {
    c.change();
    store.Refresh();
    Account ana;
    ASSERT_TRUE(store.Find("ana", ana)) << c.what;
    EXPECT_EQ(ana.verifier_hash, c.verifier) << c.what;
    EXPECT_EQ(store.Count(), 1u) << c.what;
  }

  // Unreadable: the list stays, now and on the next call.
  WriteFile(path, "[" + Element("ana", kV1) + ",");
  store.Refresh();
  store.Refresh();
  Account ana;
  ASSERT_TRUE(store.Find("ana", ana));
  EXPECT_EQ(ana.verifier_hash, kV3);
  // Fixed again, and then moved away: an empty store, as a change sees it.
  WriteFile(path, "[" + Element("ana") + "," + Element("caio") + "]");
  store.Refresh();
  EXPECT_EQ(store.Count(), 2u);
  std::filesystem::remove(path);
  store.Refresh();
  EXPECT_EQ(store.Count(), 0u);
}

TEST(AccountStoreShared, ConcurrentStoresLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("data/accounts.json");
  constexpr int kStores = 4;
  constexpr int kEach = 8;
  AccountStore shared(path);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStores; ++s) {
    threads.emplace_back([&, s] {
      // Half of the threads have a store of their own, the others share one.
      AccountStore own(path);
      AccountStore& store = s % 2 == 0 ? own : shared;
      for (int i = 0; i < kEach; ++i) {
        AccountError code;
        std::string message;
        const std::string nickname = "user" + std::to_string(s) + "_" + std::to_string(i);
        EXPECT_TRUE(store.Add(nickname, kV1, code, message)) << nickname << ": " << message;
      }
    });
  }
  for (auto& t : threads) t.join();
  AccountStore check(path);
  std::string error;
  ASSERT_TRUE(check.Load(error)) << error;
  EXPECT_EQ(check.Count(), static_cast<std::size_t>(kStores * kEach));
}


// Accounts that fill a file to exactly `size` bytes once one more account
// with a 3-byte nickname and a 20-byte creation time (what Add writes) is
// appended. Their creation times, 1 to 32 bytes, absorb the remainder.
std::vector<Account> FillersLeavingRoomForOne(std::size_t size) {
  const Account last{"bia", kV1, kTime};
  const std::size_t last_line = FormatAccountsText({last}).size() - FormatAccountsText({}).size();
  const std::size_t filler_line = FormatAccountsText({{"f000000", kV1, ""}}).size() -
                                  FormatAccountsText({}).size() + 1;  // its comma
  const std::size_t room = size - FormatAccountsText({}).size() - last_line;
  const std::size_t count = room / (filler_line + 16);
  const std::size_t times = room - count * filler_line;
  std::vector<Account> accounts;
  for (std::size_t i = 0; i < count; ++i) {
    char nickname[32];
    std::snprintf(nickname, sizeof nickname, "f%06zu", i);
    const std::size_t length = times / count + (i < times % count ? 1 : 0);
    accounts.push_back({nickname, kV1, std::string(length, 't')});
  }
  return accounts;
}

TEST(AccountStoreLimits, TheFileNeverGrowsPastWhatCanBeRead) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  WriteFile(path, FormatAccountsText(FillersLeavingRoomForOne(kAccountsFileLimit)));
  AccountStore store(path);
  std::string error;
  ASSERT_TRUE(store.Load(error)) << error;
  const std::size_t count = store.Count();
  AccountError code;
  std::string message;

  // The change that makes the file exactly as large as the limit is saved.
  ASSERT_TRUE(store.Add("bia", kV2, code, message)) << message;
  ASSERT_EQ(ReadFile(path).size(), kAccountsFileLimit);
  const std::string full = ReadFile(path);
  const StatSnapshot before = Snapshot(path);

  // One more is refused before anything is written.
  EXPECT_FALSE(store.Add("caio", kV2, code, message));
  EXPECT_EQ(code, AccountError::StorageFailure);
  EXPECT_EQ(message, "accounts.json está cheio");
  EXPECT_EQ(store.Count(), count + 1);
  Account caio;
  EXPECT_FALSE(store.Find("caio", caio));
  EXPECT_EQ(ReadFile(path), full);
  EXPECT_EQ(Snapshot(path).inode, before.inode);
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"accounts.json", "accounts.json.lock"}));

  // A new verifier keeps the size, so a full file still takes one.
  ASSERT_TRUE(store.ResetVerifier("bia", kV3, code, message)) << message;
  AccountStore again(path);
  ASSERT_TRUE(again.Load(error)) << error;
  EXPECT_EQ(again.Count(), count + 1);
}

TEST_F(StoreHoldingAna, AChangeWaitsForAnotherHolderOfTheFileLockThenGivesUp) {
  AccountError code;
  std::string message;

  // Given up while the change waits: the change goes through.
  test::HeldFileLock held(path + ".lock");
  ASSERT_TRUE(held.held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(kAccountsLockWait / 8);
    held.Release();
  });
  EXPECT_TRUE(store.Add("bia", kV2, code, message)) << message;
  releaser.join();

  // Held throughout: the change fails after the wait, nothing written, and
  // the lock is not left held by the store.
  test::HeldFileLock again(path + ".lock");
  ASSERT_TRUE(again.held());
  const std::string before = ReadFile(path);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.Add("caio", kV3, code, message));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kAccountsLockWait);
  EXPECT_EQ(code, AccountError::StorageFailure);
  EXPECT_EQ(message, "não foi possível gravar accounts.json");
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(ReadFile(path), before);
  again.Release();
  EXPECT_TRUE(test::HeldFileLock(path + ".lock").held());
}

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(AccountStoreSave, RemovesOnlyTemporaryFilesOfWritersThatNoLongerRun) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(live, 0);
  const std::string dead = std::to_string(DeadPid());
  const std::string temporary = "accounts.json.tmp.";
  enum class Kind { File, Directory, Link };
  using enum Kind;
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {temporary + dead, File, true},
      {temporary + std::to_string(DeadPid()), File, true},
      {temporary + std::to_string(live), File, false},
      {temporary + "1", File, false},  // init runs (and may not be signalled)
      {temporary + "0" + dead, File, false},
      {temporary + dead + "x", File, false},
      {temporary + "-" + dead, File, false},
      {temporary + "99999999999", File, false},
      {temporary, File, false},
      {"other.json.tmp." + dead, File, false},
      {"accounts.json.tmp." + dead + ".old", File, false},
      {temporary + std::to_string(DeadPid()), Directory, false},
      {temporary + std::to_string(DeadPid()), Link, false},
  };
  std::set<std::string> expected = {"accounts.json", "accounts.json.lock", "target"};
  WriteFile(dir.File("target"), "kept");
  for (const auto& c : cases) {
    if (c.kind == File) WriteFile(dir.File(c.name), "stale");
    if (c.kind == Directory) std::filesystem::create_directory(dir.File(c.name));
    if (c.kind == Link) std::filesystem::create_symlink(dir.File("target"), dir.File(c.name));
    if (!c.removed) expected.insert(c.name);
  }
  AccountStore store(path);
  AccountError code;
  std::string message;
  EXPECT_TRUE(store.Add("ana", kV1, code, message)) << message;
  ::kill(live, SIGKILL);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_EQ(Entries(dir.path()), expected);
  EXPECT_EQ(ReadFile(dir.File("target")), "kept");
}

}  // namespace
}  // namespace krv
