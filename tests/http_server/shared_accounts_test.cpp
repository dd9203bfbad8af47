// The running server and the account command line share one accounts file:
// what the command changes while the server runs is counted at once,
// survives the server's next save, and is enforced from then on.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "crypto/crypto.h"
#include "http_fixture.h"

namespace krv::test {
namespace {

std::string Verifier(const std::string& token) { return HexLower(Sha256Hash(token)); }

HttpReply PostAccount(std::uint16_t port, const std::string& nickname, const std::string& token) {
  const std::string body =
      "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" + Verifier(token) + "\"}";
  return Send(port,
              "POST /api/accounts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The token printed by a successful account command.
std::string PrintedToken(const RunResult& run) {
  const std::string marker = "token: ";
  const std::size_t at = run.out.find(marker);
  if (at == std::string::npos) return "";
  return run.out.substr(at + marker.size(), 32);
}

std::string Healthz(std::size_t accounts) {
  return "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" + std::to_string(accounts) + "}";
}

std::string FileEntry(const std::string& nickname, const std::string& token) {
  return "{\"apelido\":\"" + nickname + "\",\"verifier_hash\":\"" + Verifier(token) + "\"";
}

TEST_F(HttpServerTest, CommandLineChangesSurviveTheServersNextSave) {
  StartServer();
  EXPECT_EQ(PostAccount(http_port, "ana", "first-token-of-ana").status_line,
            "HTTP/1.1 201 Created");

  const RunResult added = RunKrvserv({"--adduser", "bia", "--accounts-file", accounts_file});
  ASSERT_EQ(added.status, 0) << added.err;
  const RunResult reset = RunKrvserv({"--passwd", "ana", "--accounts-file", accounts_file});
  ASSERT_EQ(reset.status, 0) << reset.err;
  const std::string bia_token = PrintedToken(added);
  const std::string ana_token = PrintedToken(reset);
  ASSERT_EQ(bia_token.size(), 32u) << added.out;
  ASSERT_EQ(ana_token.size(), 32u) << reset.out;

  // The status document and the metrics count the command's account within
  // a second (the next request reads the changed file).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string health = Get("/healthz").body;
  while (health != Healthz(2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    health = Get("/healthz").body;
  }
  EXPECT_EQ(health, Healthz(2));
  EXPECT_NE(Get("/metrics").body.find("\nkrvserv_accounts 2\n"), std::string::npos);

  // Its next change takes the command line's changes in first.
  EXPECT_EQ(PostAccount(http_port, "caio", "token-of-caio").status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(Get("/healthz").body, Healthz(3));
  const std::string file = ReadFile(accounts_file);
  EXPECT_NE(file.find(FileEntry("ana", ana_token)), std::string::npos) << file;
  EXPECT_NE(file.find(FileEntry("bia", bia_token)), std::string::npos) << file;
  EXPECT_NE(file.find(FileEntry("caio", "token-of-caio")), std::string::npos) << file;

  // And it now refuses the nickname the command line registered.
  EXPECT_EQ(PostAccount(http_port, "BIA", "someone-else").status_line, "HTTP/1.1 409 Error");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A file that no longer loads: the server keeps counting what it read
// before, says so once in its log, and follows the file again once it
// changes (here: moved away, which leaves no accounts).
TEST_F(HttpServerTest, AFileThatNoLongerLoadsKeepsTheLastCount) {
  const RunResult added = RunKrvserv({"--adduser", "ana", "--accounts-file", accounts_file});
  ASSERT_EQ(added.status, 0) << added.err;
  StartServer();
  const std::string good = ReadFile(accounts_file);
  WriteFile(accounts_file, good.substr(0, good.size() - 3));
  EXPECT_EQ(Get("/healthz").body, Healthz(1));
  EXPECT_EQ(Get("/healthz").body, Healthz(1));
  std::filesystem::remove(accounts_file);
  EXPECT_EQ(Get("/healthz").body, Healthz(0));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.CountInLog("[krvserv] accounts.json mudou e não pôde ser relido: "
                              "accounts.json inválido; seguem valendo as contas lidas antes "
                              "(total: 1)\n"),
            1)
      << server.Log();
}

}  // namespace
}  // namespace krv::test
