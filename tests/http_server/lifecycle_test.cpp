// Start-up and shutdown of the HTTP service in the real binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http_fixture.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class LifecycleTest : public HttpServerTest {};

// A socket listening on 127.0.0.1:port for as long as the object lives.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(LifecycleTest, StartFailuresEndTheProcessWithStatus1) {
  const std::uint16_t busy_port = FreePort();
  Listener listener(busy_port);
  ASSERT_TRUE(listener.ok());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--http-bind", "localhost"}, "endereço HTTP inválido"},
      {{"--http-bind", "[::1]"}, "endereço HTTP inválido"},
      {{"--http-bind", "fe80::1%lo"}, "endereço HTTP inválido"},
      {{"--http-bind", "127.0.0.1.5"}, "endereço HTTP inválido"},
      {{"--http-port", std::to_string(busy_port)}, "não foi possível abrir a porta HTTP"},
      {{"--http-bind", "192.0.2.1"}, "não foi possível abrir a porta HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::uint16_t udp = FreePort();
    std::vector<std::string> args = {"--port", std::to_string(udp), "--http-port",
                                     std::to_string(FreePort()), "--accounts-file",
                                     accounts_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunKrvserv(args, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "[krvserv] lobby udp://127.0.0.1:" + std::to_string(udp) +
                              " (Ctrl-C p/ sair)\n[krvserv] HTTP desativado por falha: " +
                              c.error + "\n");
  }
}

TEST_F(LifecycleTest, TheStartLineAndAnOrderlyStop) {
  StartServer();
  EXPECT_EQ(server.CountInLog("[krvserv] HTTP http://127.0.0.1:" + std::to_string(http_port) +
                              "\n"),
            1);
  EXPECT_TRUE(CanConnect(http_port));
  EXPECT_EQ(server.Stop(), 0);
  // The port is released and nothing listens any more.
  EXPECT_FALSE(CanConnect(http_port));
  Listener again(http_port);
  EXPECT_TRUE(again.ok());
}

TEST_F(LifecycleTest, NoHttpStartsNothing) {
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(server.Start({"--port", std::to_string(FreePort()), "--http-port",
                            std::to_string(port), "--no-http", "--accounts-file",
                            accounts_file},
                           dir.path()))
      << server.Log();
  EXPECT_FALSE(CanConnect(port));
  EXPECT_EQ(server.CountInLog("HTTP"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

// A client that is slow to send its request holds nobody else up: the
// second is answered while the first is still sending.
TEST_F(LifecycleTest, ASecondClientIsServedWhileTheFirstSends) {
  StartServer();
  Exchange first;
  first.chunks = {"GET /healthz HTTP/1.1\r\n", "\r\n"};
  first.gap = milliseconds(1500);
  HttpReply second;
  Clock::time_point second_done;
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(300));
    second = Get("/healthz");
    second_done = Clock::now();
  });
  const HttpReply reply = Send(http_port, first);
  const Clock::time_point first_done = Clock::now();
  other.join();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(second.status_line, "HTTP/1.1 200 OK");
  EXPECT_LT(second_done, first_done - milliseconds(500));
}

// A stop while clients trickle their requests closes them unanswered at
// once instead of waiting for their deadlines.
TEST_F(LifecycleTest, AStopIsNotHeldByASlowClient) {
  StartServer();
  Exchange slow;
  for (int i = 0; i < 30; ++i) slow.chunks.emplace_back("G");
  slow.gap = milliseconds(300);
  slow.limit = seconds(30);
  HttpReply reply;
  const int idle_descriptors = OpenDescriptors(server.pid());
  ASSERT_GT(idle_descriptors, 0);
  std::thread client([&] { reply = Send(http_port, slow); });
  // The server has taken the connection in once it holds one more socket.
  for (int i = 0; i < 1000 && OpenDescriptors(server.pid()) <= idle_descriptors; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GT(OpenDescriptors(server.pid()), idle_descriptors);
  const auto start = Clock::now();
  // Well under the ten seconds a connection may last.
  EXPECT_EQ(server.Stop(15, seconds(3)), 0);
  const auto took = Clock::now() - start;
  client.join();
  EXPECT_EQ(reply.raw, "");
  EXPECT_LT(took, seconds(3));
}

}  // namespace
}  // namespace krv::test
