// The journal's priority prefix through the real binary: with JOURNAL_STREAM
// naming the server's standard error every line carries the prefix of its
// priority, bare start-up failures and a refused command line included;
// with it naming some other stream the lines are as they have always been.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

std::string StreamIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs the server with JOURNAL_STREAM naming `journal` (a file, which may
// be the server's own standard error) while `play` drives it; returns what
// it wrote on standard error and its exit status.
struct Outcome {
  std::string err;
  int status = -1;
};
template <typename Play>
Outcome RunUnderJournal(const TempDir& dir, const std::vector<std::string>& args,
                        bool stderr_is_journal, const Play& play) {
  const std::string err_path = dir.File("stderr");
  const std::string other = dir.File("other");
  WriteFile(err_path, "");
  WriteFile(other, "");
  // The child takes the variable with the rest of the environment; the
  // file keeps its inode when the child opens it again for writing.
  ::setenv("JOURNAL_STREAM", StreamIdOf(stderr_is_journal ? err_path : other).c_str(), 1);
  const pid_t pid = StartProgram(KRVSERV_BINARY, args, dir.File("stdout"), err_path);
  ::unsetenv("JOURNAL_STREAM");
  Outcome outcome;
  if (pid < 0) return outcome;
  play(err_path, pid);
  outcome.status = WaitProcess(pid, milliseconds(5000));
  outcome.err = ReadFile(err_path);
  return outcome;
}

// A UDP socket holding 127.0.0.1:port, or -1.
int BindUdp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A handshake, a malformed Connect (a warning), a preference with a newline
// in it and a clean disconnect, then SIGTERM.
Outcome PlayHandshake(const TempDir& dir, bool stderr_is_journal) {
  const std::uint16_t port = FreePort();
  return RunUnderJournal(dir,
                         {"--port", std::to_string(port), "--http-port", std::to_string(FreePort()),
                          "--accounts-file", dir.File("accounts.json")},
                         stderr_is_journal, [&](const std::string& err_path, pid_t pid) {
                           if (!WaitForText(err_path, "udp://"))
                             return ADD_FAILURE() << ReadFile(err_path);
                           TestClient client(port);
                           EXPECT_TRUE(client.Handshake(7));
                           client.SendSystem(1, Bytes{1, 2});  // Connect cut short
                           Bytes forged;
                           AppendString(forged, "x\n<3>[krvserv] falso");
                           client.SendRpc("MapPreferencesChanged", forged);
                           client.Disconnect();
                           EXPECT_TRUE(WaitForText(err_path, "Disconnect peerNum=7"))
                               << ReadFile(err_path);
                           ::kill(pid, SIGTERM);
                         });
}

TEST(Journal, EveryLineCarriesThePrefixOfItsPriority) {
  TempDir dir;
  const Outcome run = PlayHandshake(dir, true);
  EXPECT_EQ(run.status, 0);
  for (const char* line :
       {"<6>[krvserv] lobby udp://127.0.0.1:", "<6>[krvserv] HTTP http://",
        "<7>[krvserv] Connect peerNum=7\n", "<6>[krvserv] ConnectionEstablished peerNum=7\n",
        "<4>[krvserv] bad Connect (peer 127.0.0.1:", "<6>[krvserv] Disconnect peerNum=7\n",
        // A client's newline cannot forge a line of another priority.
        "<7>[krvserv] MapPreferencesChanged: x\\x0a<3>[krvserv] falso\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("<7>[krvserv] ", 0) == 0 || line.rfind("<6>[krvserv] ", 0) == 0 ||
                line.rfind("<4>[krvserv] ", 0) == 0)
        << line;
  }
}

TEST(Journal, AnotherStreamLeavesTheLinesAsTheyWere) {
  TempDir dir;
  const Outcome run = PlayHandshake(dir, false);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("[krvserv] bad Connect (peer 127.0.0.1:"), std::string::npos) << run.err;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("[krvserv] ", 0), 0u) << line;
  }
}

TEST(Journal, StartUpFailuresAndARefusedCommandLineAreFailures) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--no-http", "--bind", "127.0.0.300"}, 2, "<3>bad --bind\n"},
      {{"--bogus"}, 2, "<3>unknown arg: --bogus\n"},
      {{"--match-size", "11"}, 2, "<3>argumentos inválidos: --match-size deve estar entre 1 e 10 (recebido: 11)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    const Outcome run = RunUnderJournal(dir, c.args, true, [](const std::string&, pid_t) {});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  // A port someone else holds: the system's error after the call's name.
  TempDir dir;
  const std::uint16_t port = FreePort();
  const int holder = BindUdp(port);
  ASSERT_GE(holder, 0);
  const Outcome run = RunUnderJournal(dir, {"--no-http", "--port", std::to_string(port)}, true,
                                      [](const std::string&, pid_t) {});
  ::close(holder);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "<3>bind: Address already in use\n");
}

}  // namespace
}  // namespace krv::test
