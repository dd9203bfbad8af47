// The service manager's notify messages, received as datagrams on a socket
// the test makes: in process with a hand-set clock (readiness, status,
// reloads, the watchdog's rule), then through the real binary, whose
// watchdog pings stop while its HTTP thread is held in a registration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/service_notify.h"
#include "support/file_lock.h"
#include "support/process.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

// The manager's end: a datagram socket bound to a path in a temp dir.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message, or none within the limit.
  std::optional<std::string> Next(milliseconds limit = milliseconds(2000)) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  // Messages until `wanted` comes (true) or the limit passes (false).
  bool WaitFor(const std::string& wanted, milliseconds limit, std::vector<std::string>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::optional<std::string> message = Next(std::max(left, milliseconds(1)));
      if (!message) continue;
      if (seen != nullptr) seen->push_back(*message);
      if (message->rfind(wanted, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotify, ReadinessStatusReloadAndStop) {
  TempDir dir;
  NotifyListener manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound());
  ServiceNotifier notifier;
  ASSERT_TRUE(OpenServiceNotifier(notifier, dir.File("notify").c_str(), nullptr, nullptr, 1));
  LobbyMetrics metrics;
  NotifyReady(notifier, metrics, 10);
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=0 jogadores online, 0 salas (0 em partida)");

  // The status is looked at every few seconds, and sent only when it changed.
  Set(metrics.logged_in_clients, 1);
  Set(metrics.rooms_by_phase[0], 1);
  ServiceNotifyTurn(notifier, 10 + kStatusRefreshSeconds / 2, {1, 0, false}, metrics);
  EXPECT_EQ(manager.Next(milliseconds(50)), std::nullopt);
  ServiceNotifyTurn(notifier, 10 + kStatusRefreshSeconds, {2, 0, false}, metrics);
  EXPECT_EQ(manager.Next(), "STATUS=1 jogador online, 1 sala (0 em partida)");
  ServiceNotifyTurn(notifier, 10 + 3 * kStatusRefreshSeconds, {3, 0, false}, metrics);
  EXPECT_EQ(manager.Next(milliseconds(50)), std::nullopt);

  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  NotifyReloading(notifier);
  const std::optional<std::string> reloading = manager.Next();
  ASSERT_TRUE(reloading);
  const std::string head = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(reloading->rfind(head, 0), 0u) << *reloading;
  const long long usec = std::stoll(reloading->substr(head.size()));
  const long long before_usec = before.tv_sec * 1000000LL + before.tv_nsec / 1000;
  EXPECT_GE(usec, before_usec);
  EXPECT_LT(usec, before_usec + 1000000);
  NotifyReloaded(notifier);
  EXPECT_EQ(manager.Next(), "READY=1");
  NotifyStopping(notifier);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  CloseServiceNotifier(notifier);
}

// A ping only when it is due and both the lobby loop and the HTTP thread
// have turned since the last one; one that waits is sent as soon as both
// have.
TEST(ServiceNotify, TheWatchdogIsPingedOnlyWhileBothThreadsMakeProgress) {
  TempDir dir;
  NotifyListener manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound());
  ServiceNotifier notifier;
  // WATCHDOG_USEC of 2 s: a ping is due every second.
  ASSERT_TRUE(OpenServiceNotifier(notifier, dir.File("notify").c_str(), "2000000", "77", 77));
  LobbyMetrics metrics;
  NotifyReady(notifier, metrics, 0);
  ASSERT_TRUE(manager.Next());  // READY=1
  const struct {
    double now;
    ServiceProgress progress;
    bool ping;
  } turns[] = {
      {0.0, {1, 1, true}, true},
      {0.5, {1, 1, true}, false},   // not due yet
      {1.0, {1, 3, true}, false},   // due, but the lobby loop has not turned since
      {1.1, {2, 3, true}, true},    // ... now it has: sent at once
      {2.1, {3, 3, true}, false},   // the HTTP thread is held
      {2.5, {4, 3, true}, false},
      {2.6, {5, 4, true}, true},    // ... and goes on
      {3.6, {6, 4, false}, true},   // without HTTP only the lobby counts
      {4.6, {6, 4, false}, false},  // ... and it must move too
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.now);
    ServiceNotifyTurn(notifier, turn.now, turn.progress, metrics);
    const std::optional<std::string> message = manager.Next(milliseconds(turn.ping ? 2000 : 30));
    if (turn.ping) {
      EXPECT_EQ(message, "WATCHDOG=1");
    } else {
      EXPECT_EQ(message, std::nullopt);
    }
  }
  CloseServiceNotifier(notifier);
}

TEST(ServiceNotify, WhatTheEnvironmentNames) {
  TempDir dir;
  ServiceNotifier notifier;
  // Nothing to tell: every call does nothing.
  EXPECT_TRUE(OpenServiceNotifier(notifier, nullptr, "1000000", nullptr, 5));
  EXPECT_FALSE(SendServiceMessage(notifier, "READY=1"));
  // The watchdog of another process is not ours.
  NotifyListener manager(dir.File("notify"));
  ASSERT_TRUE(OpenServiceNotifier(notifier, dir.File("notify").c_str(), "1000000", "6", 5));
  EXPECT_EQ(notifier.watchdog_interval, 0);
  ASSERT_TRUE(OpenServiceNotifier(notifier, dir.File("notify").c_str(), "1000000", nullptr, 5));
  EXPECT_EQ(notifier.watchdog_interval, 0.5);
  // Names the protocol does not know, or too long for a socket address.
  EXPECT_FALSE(OpenServiceNotifier(notifier, "relative/notify", nullptr, nullptr, 5));
  EXPECT_FALSE(OpenServiceNotifier(notifier, ("/" + std::string(200, 'x')).c_str(), nullptr,
                                   nullptr, 5));
  // The abstract namespace: "@" stands for the leading NUL.
  const std::string name = "krvserv-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_TRUE(OpenServiceNotifier(notifier, ("@" + name).c_str(), nullptr, nullptr, 5));
  EXPECT_TRUE(SendServiceMessage(notifier, "READY=1"));
  char buffer[64];
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 7);
  ::close(fd);
  CloseServiceNotifier(notifier);
}

// A registration's POST, left to the server to answer; the test does not
// wait for the answer.
int StartRegistration(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string body =
      "{\"apelido\":\"vigia\",\"verifier\":\"" + std::string(64, 'a') + "\"}";
  const std::string request = "POST /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(ServiceNotify, TheServerTellsItsManagerAndStopsPingingWhileHttpIsHeld) {
  TempDir dir;
  NotifyListener manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string accounts = dir.File("accounts.json");
  const std::uint16_t port = FreePort();
  ::setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
  ServerProcess server;
  const bool started = server.Start({"--port", std::to_string(port), "--http-port",
                                     std::to_string(port), "--accounts-file", accounts});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(started) << server.Log();
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=0 jogadores online, 0 salas (0 em partida)");
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", milliseconds(2000)));
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", milliseconds(2000)));

  // The HTTP thread waits up to two seconds for an accounts lock held
  // elsewhere; meanwhile the lobby turns on, and no ping goes out.
  HeldFileLock lock(accounts + ".lock");
  ASSERT_TRUE(lock.held());
  const int client = StartRegistration(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitUntilProcessOpens(server.pid(), accounts + ".lock", milliseconds(3000)));
  // A ping sent just before the thread reached the lock may still be on
  // its way; none may follow for the next second.
  while (manager.Next(milliseconds(300))) {
  }
  EXPECT_EQ(manager.Next(milliseconds(1000)), std::nullopt);
  lock.Release();
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", milliseconds(4000)));
  ::close(client);

  std::vector<std::string> seen;
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  EXPECT_TRUE(manager.WaitFor("RELOADING=1\nMONOTONIC_USEC=", milliseconds(2000), &seen));
  EXPECT_TRUE(manager.WaitFor("READY=1", milliseconds(2000), &seen));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", milliseconds(2000)));
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

}  // namespace
}  // namespace krv::test
