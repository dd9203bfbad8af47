// An answer given while the client is still sending survives the close:
// the server shuts its side down and reads what keeps coming for a while
// before it closes, instead of closing with unread input (which makes the
// kernel reset the connection and can destroy the answer in flight). The
// link is a veth pair into a network namespace of the test's own, slowed
// with netem (or, on a kernel without it, a token bucket); the client keeps
// sending a 16 MiB body it announced while it reads, and must read the 413
// whole and then the end of the stream, not a reset. Skipped where the test
// may not make a namespace (not root, no ip or tc).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "crowd.h"
#include "http_fixture.h"
#include "support/file_lock.h"

namespace krv::test {
namespace {

using Clock = std::chrono::steady_clock;

// A network namespace joined to this one by a veth pair with netem on both
// ends; removed with everything in it.
class SlowLink {
 public:
  SlowLink() {
    ip_ = FindOnPath("ip");
    tc_ = FindOnPath("tc");
    if (::geteuid() != 0 || ip_.empty() || tc_.empty()) {
      why_not_ = "needs root, ip and tc to make a network namespace";
      return;
    }
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "krvslow" + id;
    outer_ = "krvo" + id;
    inner_ = "krvi" + id;
    const int octet = 1 + ::getpid() % 250;
    outer_address_ = "10.213." + std::to_string(octet) + ".1";
    inner_address_ = "10.213." + std::to_string(octet) + ".2";
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "netns", "add", name_},
        {ip_, "link", "add", outer_, "type", "veth", "peer", "name", inner_, "netns", name_},
        {ip_, "addr", "add", outer_address_ + "/30", "dev", outer_},
        {ip_, "link", "set", outer_, "up"},
        {ip_, "-n", name_, "addr", "add", inner_address_ + "/30", "dev", inner_},
        {ip_, "-n", name_, "link", "set", inner_, "up"},
        {ip_, "-n", name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      const RunResult result =
          RunProgram(step[0], std::vector<std::string>(step.begin() + 1, step.end()));
      if (result.status != 0) {
        why_not_ = "could not make the namespace: " + step[1] + " " + step[2] + ": " + result.err;
        return;
      }
    }
    // Both ends slowed: with netem, 40 ms each way at 4 Mbit/s; on a
    // kernel without netem, the rate alone, with a token bucket.
    for (const std::vector<std::string>& qdisc :
         {std::vector<std::string>{"netem", "delay", "40ms", "rate", "4mbit"},
          std::vector<std::string>{"tbf", "rate", "4mbit", "burst", "16kb", "latency", "200ms"}}) {
      std::vector<std::string> outer = {"qdisc", "add", "dev", outer_, "root"};
      std::vector<std::string> inner = {"-n", name_, "qdisc", "add", "dev", inner_, "root"};
      outer.insert(outer.end(), qdisc.begin(), qdisc.end());
      inner.insert(inner.end(), qdisc.begin(), qdisc.end());
      if (RunProgram(tc_, outer).status == 0 && RunProgram(tc_, inner).status == 0) {
        slowed_by_ = qdisc[0];
        return;
      }
    }
    why_not_ = "tc could not slow the link with netem or tbf";
  }
  ~SlowLink() {
    if (!name_.empty() && !ip_.empty()) {
      (void)RunProgram(ip_, {"link", "delete", outer_});
      (void)RunProgram(ip_, {"netns", "delete", name_});
    }
  }
  const std::string& why_not() const { return why_not_; }
  const std::string& slowed_by() const { return slowed_by_; }
  const std::string& ip() const { return ip_; }
  const std::string& name() const { return name_; }
  const std::string& inner_address() const { return inner_address_; }

 private:
  std::string ip_, tc_, name_, outer_, inner_, outer_address_, inner_address_, why_not_,
      slowed_by_;
};

int ConnectTo(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Upload {
  std::string received;
  // The server's side ended in order (end of stream) before any reset. A
  // reset right behind the answer is what a lossy link (no retransmission
  // of a lost answer after it) or another system's client (which throws
  // away what it has not read yet) turns into a lost answer.
  bool orderly_end = false;
  bool reset = false;
};

// Announces a 16 MiB body and keeps sending it, reading all the while,
// until the server's side ends (or 20 seconds pass).
Upload SendHugeBody(const std::string& address, std::uint16_t port) {
  Upload upload;
  const int fd = ConnectTo(address, port);
  if (fd < 0) return upload;
  constexpr std::size_t kBody = std::size_t{16} << 20;
  const std::string head =
      "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  // The head and the start of the body leave together, as they do from a
  // client that writes its request in one go.
  const std::string chunk(65536, '{');
  std::string pending = head + chunk;
  std::size_t body_sent = chunk.size();
  bool sending = true;
  std::string& received = upload.received;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up) {
    pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, 100) < 0) break;
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        upload.orderly_end = !upload.reset;
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        upload.reset = true;
        break;
      }
    }
    if (sending && (pfd.revents & POLLOUT) != 0) {
      if (pending.empty() && body_sent < kBody) {
        pending = chunk.substr(0, std::min(chunk.size(), kBody - body_sent));
        body_sent += pending.size();
      }
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Reset; Linux still lets what arrived before it be read.
        sending = false;
        upload.reset = true;
      }
      if (pending.empty() && body_sent == kBody) sending = false;
    }
  }
  ::close(fd);
  return upload;
}

TEST(EarlyCloseTest, A413IsReadWholeByAClientStillSending) {
  SlowLink link;
  if (!link.why_not().empty()) GTEST_SKIP() << link.why_not();
  TempDir dir;
  ServerProcess server;
  std::cout << "link slowed with " << link.slowed_by() << "\n";
  // Another build may be measured by hand.
  const char* other = std::getenv("KRV_OTHER_KRVSERV");
  const std::string program = other != nullptr && *other != '\0' ? other : KRVSERV_BINARY;
  const std::uint16_t port = 8080;
  ASSERT_TRUE(server.Start({"netns", "exec", link.name(), program,
                            "--port", "6112", "--http-bind", link.inner_address(), "--http-port",
                            std::to_string(port), "--accounts-file", dir.File("accounts.json")},
                           dir.path(), link.ip()))
      << server.Log();
  // The service is held a moment by a registration waiting for the
  // accounts lock, so that the body piles up unread behind the head, as it
  // does whenever the client sends faster than the service reads.
  const std::string lock_path = dir.File("accounts.json.lock");
  HeldFileLock lock(lock_path);
  ASSERT_TRUE(lock.held());
  const int waiting = ConnectTo(link.inner_address(), port);
  ASSERT_GE(waiting, 0);
  const std::string registration = RegistrationRequest("espera");
  ASSERT_EQ(::send(waiting, registration.data(), registration.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(registration.size()));
  ASSERT_TRUE(WaitUntilProcessOpens(server.pid(), lock_path, std::chrono::seconds(5)));
  std::thread release([&lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.Release();
  });
  const Upload upload = SendHugeBody(link.inner_address(), port);
  release.join();
  ::close(waiting);
  ExpectReply(ParseReply(upload.received), "HTTP/1.1 413 Payload Too Large",
              "text/plain; charset=utf-8", "body too large");
  EXPECT_TRUE(upload.orderly_end) << "the answer was followed by a reset";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace krv::test
