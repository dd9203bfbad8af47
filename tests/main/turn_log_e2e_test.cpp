// The server's log through the real binary, with standard error on a
// SOCK_SEQPACKET socket so that every write the server makes arrives as one
// record: the lines of one turn come in one write, whole and in the order
// they were written; the start-up lines come first; nothing is lost at
// shutdown; and a start-up failure still says why.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

// The server with its standard error on a record socket.
class RecordedServer {
 public:
  explicit RecordedServer(const std::vector<std::string>& args) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int size = 4 << 20;
    (void)::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(pair[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KRVSERV_BINARY));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(KRVSERV_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(pair[1]);
    fd_ = pair[0];
  }
  ~RecordedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads records until `done` holds for what was read, EOF or the limit.
  template <typename Done>
  void ReadUntil(const Done& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(2 << 20);
    while (!done(records_) && std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;  // the server closed its end
      records_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Stops the server with SIGTERM and returns its exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& records() const { return records_; }
  std::string All() const {
    std::string all;
    for (const std::string& record : records_) all += record;
    return all;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> records_;
};

bool Contains(const std::vector<std::string>& records, const std::string& text) {
  for (const std::string& record : records) {
    if (record.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(TurnLog, TheLinesOfATurnLeaveWholeInOrderInOneWrite) {
  const std::uint16_t port = FreePort();
  RecordedServer server({"--no-http", "--port", std::to_string(port)});
  const std::string start =
      "[krvserv] lobby udp://127.0.0.1:" + std::to_string(port) + " (Ctrl-C p/ sair)\n";
  server.ReadUntil([&](const auto& records) { return Contains(records, start); },
                   std::chrono::seconds(10));
  ASSERT_FALSE(server.records().empty());
  EXPECT_EQ(server.records().front().rfind(start, 0), 0u);  // nothing before it

  TestClient client(port);
  ASSERT_TRUE(client.Handshake(7));
  ASSERT_TRUE(client.Ping());
  // One datagram of 30 requests: 60 lines written while handling it.
  constexpr int kRequests = 30;
  Bytes datagram;
  for (int i = 0; i < kRequests; ++i) {
    Bytes uid;
    AppendI64(uid, 1000 + i);
    const Bytes message = MakeDataMsg(kMsgData, 17, static_cast<std::uint16_t>(7 + i),
                                      MakeRpc("PlayerStatus", uid));
    datagram.insert(datagram.end(), message.begin(), message.end());
  }
  client.SendRaw(datagram);
  const std::string last = "[krvserv] RPC PlayerStatus client=-1 ch=17 seq=" +
                           std::to_string(7 + kRequests - 1) + "\n";
  server.ReadUntil([&](const auto& records) { return Contains(records, last); },
                   std::chrono::seconds(10));

  // Every write holds whole lines only.
  for (const std::string& record : server.records()) {
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back(), '\n') << record;
    std::size_t at = 0;
    while (at < record.size()) {
      EXPECT_EQ(record.compare(at, 10, "[krvserv] "), 0) << record.substr(at, 80);
      at = record.find('\n', at) + 1;
    }
  }
  // The 60 lines of that datagram are in one write, in the order handled.
  const std::string first = "[krvserv] RPC PlayerStatus client=-1 ch=17 seq=7\n";
  const std::string* turn = nullptr;
  for (const std::string& record : server.records()) {
    if (record.find(first) != std::string::npos) turn = &record;
  }
  ASSERT_NE(turn, nullptr);
  std::size_t at = turn->find(first);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const std::string received =
        "[krvserv] RPC PlayerStatus client=-1 ch=17 seq=" + std::to_string(7 + i) + "\n";
    const std::string answered =
        "[krvserv] -> RPC PlayerStatus client=-1 ch=17 seq=" + std::to_string(2 + i) + " pending=";
    ASSERT_EQ(turn->compare(at, received.size(), received), 0) << turn->substr(at, 120);
    at += received.size();
    ASSERT_EQ(turn->compare(at, answered.size(), answered), 0) << turn->substr(at, 120);
    at = turn->find('\n', at) + 1;
  }

  // At shutdown, whatever the last turns wrote is there and the stream ends.
  Bytes text;
  AppendString(text, "ultima");
  client.SendRpcWithSeq("MapPreferencesChanged", text, 17,
                        static_cast<std::uint16_t>(7 + kRequests));
  ASSERT_TRUE(client.WaitAck(17, static_cast<std::uint16_t>(7 + kRequests)));
  EXPECT_EQ(server.Stop(), 0);
  server.ReadUntil([](const auto&) { return false; }, std::chrono::seconds(5));
  EXPECT_NE(server.All().find("[krvserv] MapPreferencesChanged: ultima\n"), std::string::npos);
}

TEST(TurnLog, AStartUpFailureIsStillReported) {
  RecordedServer server({"--no-http", "--bind", "127.0.0.300"});
  server.ReadUntil([](const auto&) { return false; }, std::chrono::seconds(10));
  EXPECT_EQ(server.All(), "bad --bind\n");
  EXPECT_EQ(server.Stop(), 2);
}

}  // namespace
}  // namespace krv::test
