// The accounts file under a running server, from outside: a full file
// refuses new accounts yet keeps loading, a file-size limit fails a save
// without ending the process, a file lock held by another
// process delays changes without hanging the service or its shutdown, and
// servers killed at random moments never lose an acknowledged registration
// nor leave their temporary files behind for good.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/accounts_file.h"
#include "http_fixture.h"
#include "http_server/http_response.h"
#include "support/accounts_checks.h"
#include "support/file_lock.h"

namespace krv::test {
namespace {

const char* const kJson = "application/json; charset=utf-8";
const char* const kTime = "2024-05-01T12:00:00Z";

HttpReply PostAccount(std::uint16_t port, const std::string& nickname, const std::string& token,
                      const std::string& source = "127.0.0.1") {
  const std::string body =
      "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" + VerifierOf(token) + "\"}";
  return Send(port,
              "POST /api/accounts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              source);
}

std::string Healthz(std::size_t accounts) {
  return "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" + std::to_string(accounts) + "}";
}

// The largest number of accounts with 24-byte nicknames a file holds, as
// the README states it.
constexpr std::size_t kMostLongNicknames = 104857;

// A save the folder refuses (made immutable; where the file system has no
// such flag, a folder in the way of the lock file) is a failure line with
// the system's error text, a counted failure and a status that says why,
// while /healthz keeps its body; the first save after the fault is mended
// clears it.
TEST_F(HttpServerTest, AFailedSaveIsLoggedCountedAndShownInTheStatus) {
  const std::string folder = dir.File("data");
  std::filesystem::create_directory(folder);
  accounts_file = folder + "/accounts.json";
  StartServer();
  EXPECT_NE(Get("/api/status").body.find(",\"registrations\":{\"can_save\":true}}"),
            std::string::npos);
  const std::string chattr = FindOnPath("chattr");
  const bool immutable =
      !chattr.empty() && ::geteuid() == 0 && RunProgram(chattr, {"+i", folder}).status == 0;
  if (!immutable) std::filesystem::create_directory(accounts_file + ".lock");
  const std::string error = immutable ? "Operation not permitted" : "Is a directory";

  ExpectReply(PostAccount(http_port, "recusado", "token-recusado"),
              "HTTP/1.1 500 Internal Server Error", kJson,
              JsonError("não foi possível gravar accounts.json"));
  EXPECT_TRUE(server.WaitForLog("[krvserv] contas não gravadas em " + accounts_file +
                                ": não foi possível gravar accounts.json: " + error + "\n"))
      << server.Log();
  EXPECT_NE(Get("/metrics").body.find("\nkrvserv_account_save_failures_total 1\n"),
            std::string::npos);
  const std::string status = Get("/api/status").body;
  EXPECT_NE(status.find(",\"registrations\":{\"can_save\":false,\"reason\":\"não foi "
                        "possível gravar accounts.json: " +
                        error + "\"}}"),
            std::string::npos)
      << status;
  EXPECT_EQ(Get("/healthz").body, Healthz(0));

  if (immutable) {
    EXPECT_EQ(RunProgram(chattr, {"-i", folder}).status, 0);
  } else {
    std::filesystem::remove(accounts_file + ".lock");
  }
  EXPECT_EQ(PostAccount(http_port, "aceito", "token-aceito").status_line, "HTTP/1.1 201 Created");
  EXPECT_NE(Get("/api/status").body.find(",\"registrations\":{\"can_save\":true}}"),
            std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

TEST_F(HttpServerTest, AFullFileRefusesNewAccountsAndTheServerStillStartsOnIt) {
  std::vector<Account> accounts;
  for (std::size_t i = 0; i < kMostLongNicknames; ++i) {
    char nickname[32];
    std::snprintf(nickname, sizeof nickname, "p%023zu", i);
    accounts.push_back({nickname, VerifierOf(nickname), kTime});
  }
  const std::string text = FormatAccountsText(accounts);
  const Account shortest{"abc", VerifierOf("abc"), kTime};
  const std::size_t shortest_entry = FormatAccountsText({shortest}).size() - 4 + 1;
  ASSERT_LE(text.size(), kAccountsFileLimit);
  ASSERT_GT(text.size() + shortest_entry, kAccountsFileLimit);
  WriteFile(accounts_file, text);

  StartServer();
  ExpectReply(PostAccount(http_port, "abc", "token-of-abc"), "HTTP/1.1 500 Internal Server Error",
              kJson, JsonError("accounts.json está cheio"));
  const RunResult added = RunKrvserv({"--adduser", "abc", "--accounts-file", accounts_file});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "--adduser: accounts.json está cheio\n");
  EXPECT_EQ(ReadFile(accounts_file), text);
  EXPECT_EQ(TemporaryAccountsFiles(accounts_file), std::set<std::string>{});

  // The operator is not locked out: the server starts again on the file.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  StartServer();
  EXPECT_EQ(Get("/healthz").body, Healthz(kMostLongNicknames));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Under a file-size limit (ulimit -f, LimitFSIZE=), a save that would pass
// it fails as any failed write does: the change is refused with the file as
// it was and no temporary file left, and the process goes on serving. A
// change that fits under the limit still lands.
TEST_F(HttpServerTest, AFileSizeLimitFailsTheSaveAndNothingElse) {
  constexpr rlim_t kFileSizeLimit = 8192;
  const Account newcomer{"novo", VerifierOf("token-of-novo"), kTime};
  std::vector<Account> accounts;
  while (true) {
    std::vector<Account> grown = accounts;
    grown.push_back(newcomer);
    if (FormatAccountsText(grown).size() > kFileSizeLimit) break;
    char nickname[8];
    std::snprintf(nickname, sizeof nickname, "f%03zu", accounts.size());
    accounts.push_back({nickname, VerifierOf(nickname), kTime});
  }
  const std::string text = FormatAccountsText(accounts);
  WriteFile(accounts_file, text);
  resources = {{RLIMIT_FSIZE, kFileSizeLimit}};

  StartServer();
  ExpectReply(PostAccount(http_port, newcomer.nickname, "token-of-novo"),
              "HTTP/1.1 500 Internal Server Error", kJson,
              JsonError("falha ao salvar accounts.json"));
  EXPECT_EQ(ReadFile(accounts_file), text);
  EXPECT_EQ(TemporaryAccountsFiles(accounts_file), std::set<std::string>{});
  EXPECT_EQ(Get("/healthz").body, Healthz(accounts.size()));

  const RunResult added = RunKrvserv({"--adduser", newcomer.nickname, "--accounts-file",
                                      accounts_file},
                                     "", std::chrono::seconds(20), resources);
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "--adduser: falha ao salvar accounts.json\n");
  EXPECT_EQ(ReadFile(accounts_file), text);
  EXPECT_EQ(TemporaryAccountsFiles(accounts_file), std::set<std::string>{});

  const RunResult reset = RunKrvserv({"--passwd", "f000", "--accounts-file", accounts_file}, "",
                                     std::chrono::seconds(20), resources);
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(Get("/healthz").body, Healthz(accounts.size()));
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

TEST_F(HttpServerTest, AFileLockHeldElsewhereNeverHangsTheService) {
  WriteFile(accounts_file, FormatAccountsText({{"ana", VerifierOf("ana"), kTime}}));
  StartServer();
  HeldFileLock held(accounts_file + ".lock");
  ASSERT_TRUE(held.held());
  const std::string before = ReadFile(accounts_file);

  // A registration waits for the lock, then fails as an unwritable file
  // does; the status document is answered all the same.
  HttpReply registration;
  std::thread registering([&] { registration = PostAccount(http_port, "bia", "token-of-bia"); });
  EXPECT_TRUE(WaitUntilProcessOpens(server.pid(), accounts_file + ".lock", kAccountsLockWait));
  EXPECT_EQ(Get("/healthz").body, Healthz(1));
  registering.join();
  ExpectReply(registration, "HTTP/1.1 500 Internal Server Error", kJson,
              JsonError("não foi possível gravar accounts.json"));

  const RunResult added = RunKrvserv({"--adduser", "caio", "--accounts-file", accounts_file});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "--adduser: não foi possível gravar accounts.json\n");

  // SIGTERM while a registration waits: the server answers it and exits.
  std::thread waiting([&] { registration = PostAccount(http_port, "bia", "token-of-bia"); });
  EXPECT_TRUE(WaitUntilProcessOpens(server.pid(), accounts_file + ".lock", kAccountsLockWait));
  EXPECT_EQ(server.Stop(SIGTERM, 4 * kAccountsLockWait), 0) << server.Log();
  waiting.join();
  ExpectReply(registration, "HTTP/1.1 500 Internal Server Error", kJson,
              JsonError("não foi possível gravar accounts.json"));
  EXPECT_EQ(ReadFile(accounts_file), before);
  EXPECT_EQ(TemporaryAccountsFiles(accounts_file), std::set<std::string>{});
}

// Servers receiving registrations, each killed with SIGKILL at a random
// moment. Whatever was answered 201 is in the file, which always loads; a
// killed writer's temporary file is gone after the next server's first save.
TEST_F(HttpServerTest, KilledServersLoseNoAcknowledgedRegistration) {
  constexpr int kKills = 40;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 150);

  std::vector<std::pair<std::string, std::string>> acknowledged;
  std::set<std::string> left_by_the_dead;
  int kills_leaving_a_file = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    StartServer();
    std::atomic<bool> stop{false};
    std::vector<std::pair<std::string, std::string>> answered;
    std::thread client([&] {
      // Each request from another loopback address, so the rate limit of one
      // address never decides.
      for (int i = 0; i < 2000 && !stop; ++i) {
        char nickname[32];
        char source[32];
        std::snprintf(nickname, sizeof nickname, "k%d_%d", kill, i);
        std::snprintf(source, sizeof source, "127.1.%d.%d", i / 250, i % 250 + 1);
        const std::string token = std::string("token-") + nickname;
        const HttpReply reply = PostAccount(http_port, nickname, token, source);
        if (reply.status_line == "HTTP/1.1 201 Created") answered.emplace_back(nickname, token);
        if (!reply.has_head) break;  // the server is gone
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    server.Stop(SIGKILL);
    stop = true;
    client.join();
    acknowledged.insert(acknowledged.end(), answered.begin(), answered.end());

    ExpectAccountsFileHolds(accounts_file, acknowledged);
    const std::set<std::string> now = TemporaryAccountsFiles(accounts_file);
    if (!answered.empty()) {
      for (const std::string& name : left_by_the_dead) {
        EXPECT_EQ(now.count(name), 0u) << name << " survived a save of kill " << kill;
      }
    }
    for (const std::string& name : now) {
      if (left_by_the_dead.count(name) == 0) ++kills_leaving_a_file;
    }
    left_by_the_dead = now;
    if (HasFatalFailure() || HasFailure()) break;
  }
  // One more save, by the command line, clears what the last kill left.
  const RunResult added = RunKrvserv({"--adduser", "last", "--accounts-file", accounts_file});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(TemporaryAccountsFiles(accounts_file), std::set<std::string>{});
  ExpectAccountsFileHolds(accounts_file, acknowledged);
  std::printf("[ info     ] %d kills, %zu registrations acknowledged, %d kills left a "
              "temporary file\n",
              kKills, acknowledged.size(), kills_leaving_a_file);
}

}  // namespace
}  // namespace krv::test
