// The account command line through the real binary: its output, exit
// statuses and the file it leaves, alone, side by side with a store that
// holds the same file, and many at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "crypto/crypto.h"
#include "support/accounts_checks.h"
#include "support/process.h"

namespace krv {
namespace {

using test::ReadFile;
using test::RunKrvserv;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// Matched byte for byte as the tail of a successful run's output, so the binary's wording and this
// text have to change together.
const char* const kWarning =
    "Guarde este token agora. Ele não é armazenado pelo servidor e não pode ser recuperado.\n";

// The token of a successful run, after checking the exact three lines.
std::string TokenOf(const RunResult& run, const std::string& nickname) {
  std::smatch m;
  // The nickname is expected as it is stored, in lower case: a run given "Mestre_X" prints
  // mestre_x. It becomes part of the pattern as it stands.
  const std::regex lines("apelido: " + nickname + "\ntoken: ([0-9a-f]{32})\n");
  // Without the warning, find returns npos and head is the whole output. The comparison with head
  // + kWarning then fails, even if the two lines before it were right.
  const std::string head = run.out.substr(0, run.out.find(kWarning));
  EXPECT_TRUE(std::regex_match(head, m, lines)) << run.out;
  EXPECT_EQ(run.out, head + kWarning);
  // The checks above are not fatal, so a failed match gets here with m empty and yields "". A
  // match has two entries, the whole text and the token.
  return m.size() > 1 ? m[1].str() : "";
}

// Reads the account through a store opened just for this call, so the result is what is on disk
// and not what some other store remembers.
Account Stored(const std::string& path, const std::string& nickname) {
  AccountStore store(path);
  std::string error;
  EXPECT_TRUE(store.Load(error)) << error;
  Account account;
  EXPECT_TRUE(store.Find(nickname, account)) << nickname;
  return account;
}

// The hash is taken over the 32 hex characters as printed, not over the 16 bytes they spell.
std::string VerifierOf(const std::string& token) { return HexLower(Sha256Hash(token)); }

TEST(AccountCommand, AddThenResetThroughTheBinary) {
  TempDir dir;
  const std::string path = dir.File("data/accounts.json");

  // With no --accounts-file the default applies, data/accounts.json under the directory given
  // here. Nothing has made data yet, so this run has to create it as well.
  const RunResult added = RunKrvserv({"--adduser", "Mestre_X"}, dir.path());
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  const std::string token = TokenOf(added, "mestre_x");
  const Account first = Stored(path, "mestre_x");
  EXPECT_EQ(first.verifier_hash, VerifierOf(token));
  EXPECT_NE(first.verifier_hash, HexLower(Sha256Hash(std::string(16, '\0'))));
  // Pins the exact layout: one account to a line, the order of the keys and the final newline. The
  // creation time differs from run to run, so it is taken from the loaded account.
  EXPECT_EQ(ReadFile(path), "[\n  {\"apelido\":\"mestre_x\",\"verifier_hash\":\"" +
                                first.verifier_hash + "\",\"criado_em\":\"" + first.created_at +
                                "\"}\n]\n");
  struct stat st {};
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none of
  // those may be set either.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string before = ReadFile(path);
  // Another spelling of the same nickname counts as a duplicate. The refusal must leave the file
  // identical byte for byte, not merely equivalent.
  const RunResult again = RunKrvserv({"--adduser", "MESTRE_X"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "--adduser: apelido já cadastrado\n");
  EXPECT_EQ(ReadFile(path), before);

  const RunResult reset = RunKrvserv({"--passwd", "mestre_X"}, dir.path());
  ASSERT_EQ(reset.status, 0) << reset.err;
  // A reset replaces the verifier and nothing else: the old token stops matching, while the
  // creation time stays that of the first run.
  const std::string new_token = TokenOf(reset, "mestre_x");
  EXPECT_NE(new_token, token);
  const Account after = Stored(path, "mestre_x");
  EXPECT_EQ(after.verifier_hash, VerifierOf(new_token));
  EXPECT_EQ(after.created_at, first.created_at);

  const RunResult absent = RunKrvserv({"--passwd", "ninguem"}, dir.path());
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err, "--passwd: apelido não encontrado\n");
}

// Arguments that are wrong in themselves exit with 2, while a request that fails against the
// accounts exits with 1. "ab" is one character short of the minimum of 3, and "joão" has a letter
// outside the accepted set.
TEST(AccountCommand, RefusalsBeforeTheFileIsTouched) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--adduser", "ab"},
       "apelido inválido: use 3-24 letras, números, ponto, hífen ou sublinhado\n"},
      {{"--passwd", "joão"},
       "apelido inválido: use 3-24 letras, números, ponto, hífen ou sublinhado\n"},
      {{"--adduser", "abc", "--accounts-file", ""}, "--accounts-file é obrigatório para cadastro\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each case lets the emptiness check prove that the run made neither the
    // data directory nor a lock file.
    TempDir dir;
    const RunResult run = RunKrvserv(c.args, dir.path());
    EXPECT_EQ(run.status, 2) << c.args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.args[1];
  }
}

// Each setup spoils the state in its own way before the run. Whatever the cause, standard output
// must stay empty, because a token printed there would belong to no saved account.
TEST(AccountCommand, FailuresPrintNoToken) {
  const struct {
    const char* what;
    std::string mode;
    std::function<void(const TempDir&)> setup;
    const char* err;
  } cases[] = {
      {"corrupt file, add", "--adduser",
       [](const TempDir& d) { WriteFile(d.File("data/accounts.json"), "[{}]"); },
       "falha ao carregar contas: accounts.json inválido\n"},
      {"corrupt file, reset", "--passwd",
       [](const TempDir& d) { WriteFile(d.File("data/accounts.json"), "["); },
       "falha ao carregar contas: accounts.json inválido\n"},
      // A dangling link where the directory must be: nothing to load, and no
      // directory can be made there.
      {"no directory possible", "--adduser",
       [](const TempDir& d) {
         // The loop has already made data as an empty directory. It has to go before a link can
         // take its name, and the link's target, gone/away, is never created.
         std::filesystem::remove(d.File("data"));
         std::filesystem::create_directory_symlink(d.File("gone/away"), d.File("data"));
       },
       "--adduser: não foi possível criar o diretório de contas\n"},
      {"no lock possible", "--adduser",
       [](const TempDir& d) { std::filesystem::create_directory(d.File("data/accounts.json.lock")); },
       "--adduser: não foi possível gravar accounts.json\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("data"));
    c.setup(dir);
    const std::string before = ReadFile(dir.File("data/accounts.json"));
    const RunResult run = RunKrvserv({c.mode, "mestre_x"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(ReadFile(dir.File("data/accounts.json")), before) << c.what;
  }
}

// Standard output that takes nothing: the token never reaches anyone, so the
// run must not report success.
TEST(AccountCommand, ATokenThatCannotBeShownIsAFailure) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  const std::string err_path = dir.File("stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // /dev/full can be opened like any file but fails each write with ENOSPC, so the command meets
    // the error only when it tries to show the token.
    const int out = ::open("/dev/full", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit ends the child without running the test program's exit handlers or flushing stdio
    // buffers copied by fork. 127 tells the parent that the command itself never ran.
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(KRVSERV_BINARY, KRVSERV_BINARY, "--adduser", "ana", "--accounts-file", path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no /dev/full here";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // rfind from position 0 is a prefix test. What follows the parenthesis is left unchecked.
  EXPECT_EQ(ReadFile(err_path).rfind("--adduser: não foi possível mostrar o token (", 0), 0u)
      << ReadFile(err_path);
}

// Runs the binary with the arguments as the user and group `id` (no
// supplementary group), its output collected in files the test opens.
RunResult RunKrvservAs(uid_t id, const std::vector<std::string>& args) {
  TempDir streams;
  // Opened before the fork, under the test's own user: the child inherits the descriptors and
  // needs no rights to this directory after it changes user.
  const int out = ::open(streams.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(streams.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_store = {KRVSERV_BINARY};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers lead into argv_store, which must not grow or change from here on. execv needs
  // the null pointer at the end.
  std::vector<char*> argv;
  for (std::string& arg : argv_store) argv.push_back(arg.data());
  argv.push_back(nullptr);
  RunResult result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up, so
    // setuid comes last.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) return result;
  result.status = test::WaitProcess(pid, std::chrono::seconds(20));
  result.out = ReadFile(streams.File("out"));
  result.err = ReadFile(streams.File("err"));
  return result;
}

using test::FileOwnership;
using test::FileOwnershipOf;

// The service runs as a user of its own (here "nobody") in a state directory
// of its own. An account command run as root keeps the file that user's,
// so the service can still read and change it; the same command run as a
// user who cannot keep the file's owner refuses and changes nothing.
TEST(AccountCommand, KeepsTheOwnerOfTheFile) {
  constexpr uid_t kService = 65534;
  TempDir dir;
  // Changing user and giving files away takes root. The directory is handed to the service so that
  // its own first run can create the accounts file there.
  if (::geteuid() != 0 || ::chown(dir.path().c_str(), kService, kService) != 0) {
    GTEST_SKIP() << "this process cannot run a command as another user";
  }
  const std::string path = dir.File("accounts.json");
  const FileOwnership services{kService, kService, 0600};

  const RunResult created = RunKrvservAs(kService, {"--adduser", "ana", "--accounts-file", path});
  ASSERT_EQ(created.status, 0) << created.err;
  // Root saves a file that belongs to the service. A replacement created by root would be root's
  // unless the command passes the ownership on.
  const RunResult added = RunKrvserv({"--adduser", "bia", "--accounts-file", path});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(FileOwnershipOf(path), services);
  // The lock matters as much as the file: with mode 0600 and root as owner, the service could no
  // longer open it.
  EXPECT_EQ(FileOwnershipOf(path + ".lock"), services);
  const RunResult reset = RunKrvservAs(kService, {"--passwd", "bia", "--accounts-file", path});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(Stored(path, "bia").verifier_hash, VerifierOf(TokenOf(reset, "bia")));

  // Root's now, and readable by all: only keeping its owner is out of reach.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // Mode 0644 lets the service load the accounts, so the run gets as far as saving. There it
  // fails, since an ordinary user cannot give a file to user 0.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string before = ReadFile(path);
  const RunResult refused = RunKrvservAs(kService, {"--adduser", "caio", "--accounts-file", path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "--adduser: accounts.json pertence ao usuário 0 (grupo 0), que este processo não "
            "pode manter como dono; rode como esse usuário ou como root\n");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(FileOwnershipOf(path), (FileOwnership{0, 0, 0644}));
  EXPECT_EQ(test::TemporaryAccountsFiles(path), std::set<std::string>{});
}

// The server's store holds the file while the command line changes it; the
// server's next change must keep what the command line wrote.
TEST(AccountCommand, ChangesSurviveTheNextSaveOfAStoreHoldingTheFile) {
  TempDir dir;
  const std::string path = dir.File("accounts.json");
  AccountStore server(path);
  std::string error;
  ASSERT_TRUE(server.Load(error)) << error;
  AccountError code;
  std::string message;
  ASSERT_TRUE(server.Add("ana", std::string(64, 'a'), code, message)) << message;

  const RunResult added = RunKrvserv({"--adduser", "bia", "--accounts-file", path});
  ASSERT_EQ(added.status, 0) << added.err;
  const RunResult reset = RunKrvserv({"--passwd", "ana", "--accounts-file", path});
  ASSERT_EQ(reset.status, 0) << reset.err;

  // The server's store was loaded before both runs. Saving just what it held then would lose bia
  // and bring back ana's old verifier, so Add has to take in the file's current content first. The
  // count of 3 is ana, bia and caio.
  ASSERT_TRUE(server.Add("caio", std::string(64, 'c'), code, message)) << message;
  EXPECT_EQ(server.Count(), 3u);
  EXPECT_EQ(Stored(path, "bia").verifier_hash, VerifierOf(TokenOf(added, "bia")));
  EXPECT_EQ(Stored(path, "ana").verifier_hash, VerifierOf(TokenOf(reset, "ana")));
  EXPECT_EQ(Stored(path, "caio").verifier_hash, std::string(64, 'c'));
}

TEST(AccountCommand, ConcurrentRunsAllLand) {
  TempDir dir;
  const std::string path = dir.File("data/accounts.json");
  constexpr int kRuns = 12;
  // Sized in advance so that each thread writes its own element and nothing is reallocated, which
  // is why no lock is needed. The index is captured by value because the loop goes on changing i.
  std::vector<RunResult> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      runs[i] = RunKrvserv({"--adduser", "user" + std::to_string(i), "--accounts-file", path});
    });
  }
  for (auto& t : threads) t.join();
  AccountStore store(path);
  std::string error;
  ASSERT_TRUE(store.Load(error)) << error;
  // An update lost between two runs would show here as fewer than 12 accounts, even if each run
  // had reported success.
  EXPECT_EQ(store.Count(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    const std::string nickname = "user" + std::to_string(i);
    ASSERT_EQ(runs[i].status, 0) << nickname << ": " << runs[i].err;
    Account account;
    ASSERT_TRUE(store.Find(nickname, account)) << nickname;
    EXPECT_EQ(account.verifier_hash, VerifierOf(TokenOf(runs[i], nickname)));
  }
}


// Runs killed with SIGKILL at random moments of their life: the file always
// loads and holds every account whose token was printed, and a killed run's
// temporary file does not outlive the next run that saves.
TEST(AccountCommand, KilledRunsLeaveALoadableFileAndNoLastingTemporaryFile) {
  constexpr int kKills = 50;
  TempDir dir;
  // Keeps the captured output apart from the directory that is searched for temporary files.
  TempDir streams;
  const std::string path = dir.File("accounts.json");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // The length of one whole run here, so that the kills spread over all of it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunKrvserv({"--adduser", "first", "--accounts-file", path}).status, 0);
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // Delays reach one and a half times a whole run: if that took 10 ms, they lie between 0 and 15
  // ms. Roughly a third of the runs should thus finish before the kill, and the rest die somewhere
  // along the way.
  std::uniform_int_distribution<long> delay_us(0, whole_run.count() * 3 / 2);

  const std::regex token_line("token: ([0-9a-f]{32})\n");
  std::vector<std::pair<std::string, std::string>> printed;
  std::set<std::string> left_by_the_dead;
  int kills_leaving_a_file = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    char nickname[32];
    std::snprintf(nickname, sizeof nickname, "run%d", kill);
    const pid_t pid = test::StartProgram(KRVSERV_BINARY,
                                         {"--adduser", nickname, "--accounts-file", path},
                                         streams.File("out"), streams.File("err"));
    ASSERT_GT(pid, 0);
    // The child is not waited for until after the kill. Even if it has already finished, its pid
    // is still its own and the signal cannot reach another process.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    test::WaitProcess(pid, std::chrono::seconds(5));

    std::smatch token;
    const std::string out = ReadFile(streams.File("out"));
    // The pattern includes the newline, so a token cut short does not count. A run may also die
    // after saving and before printing; its account is then in the file but not in printed, which
    // is no failure.
    const bool saved = std::regex_search(out, token, token_line);
    if (saved) printed.emplace_back(nickname, token[1].str());
    test::ExpectAccountsFileHolds(path, printed);
    const std::set<std::string> now = test::TemporaryAccountsFiles(path);
    // A printed token means the save was completed, so whatever earlier runs left must be gone by
    // now. Runs that printed nothing prove nothing about the cleaning.
    if (saved) {
      for (const std::string& name : left_by_the_dead) {
        EXPECT_EQ(now.count(name), 0u) << name << " survived the save of " << nickname;
      }
    }
    // Counts just the names that are new since the last kill, so a file that outlasts several
    // kills is counted once.
    for (const std::string& name : now) {
      if (left_by_the_dead.count(name) == 0) ++kills_leaving_a_file;
    }
    left_by_the_dead = now;
    if (HasFailure()) break;
  }
  // One undisturbed run at the end has to clear whatever the last kills left.
  ASSERT_EQ(RunKrvserv({"--adduser", "last", "--accounts-file", path}).status, 0);
  EXPECT_EQ(test::TemporaryAccountsFiles(path), std::set<std::string>{});
  // Shows how the kills were spread. A run in which none left a temporary file still passes, but
  // it has tested the cleaning less.
  std::printf("[ info     ] %d kills, %zu tokens printed, %d kills left a temporary file\n",
              kKills, printed.size(), kills_leaving_a_file);
}

}  // namespace
}  // namespace krv
