#include "crowd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http_client.h"

namespace krv::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTrickleGap = std::chrono::milliseconds(1000);
constexpr auto kLongestDrive = std::chrono::seconds(30);

std::string OpeningBytes(CrowdKind kind) {
  switch (kind) {
    case CrowdKind::Idle: return "";
    case CrowdKind::HalfSent: return "POST /api/accounts HTTP/1.1\r\nContent-Type: appl";
    case CrowdKind::Trickling: return "GET /healthz HTTP/1.1\r\nX-Slow: ";
  }
  return "";
}

}  // namespace

Crowd::~Crowd() { Close(); }

bool Crowd::Open(std::uint16_t port, const std::vector<std::string>& addresses, int per_address,
                 const std::vector<CrowdKind>& kinds) {
  std::size_t next_kind = 0;
  for (const std::string& source : addresses) {
    for (int i = 0; i < per_address; ++i) {
      CrowdMember member;
      member.kind = kinds[next_kind++ % kinds.size()];
      member.source = source;
      member.fd = Connect(port, source);
      if (member.fd < 0) return false;
      member.opened = Clock::now();
      const std::string bytes = OpeningBytes(member.kind);
      if (!bytes.empty() &&
          ::send(member.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(bytes.size())) {
        return false;
      }
      members_.push_back(std::move(member));
    }
  }
  driver_ = std::thread([this] { Drive(); });
  return true;
}

void Crowd::Drive() {
  const Clock::time_point give_up = Clock::now() + kLongestDrive;
  Clock::time_point next_trickle = Clock::now() + kTrickleGap;
  std::vector<pollfd> polled;
  while (!stop_.load() && Clock::now() < give_up) {
    polled.clear();
    for (const CrowdMember& member : members_) {
      polled.push_back(pollfd{member.server_closed ? -1 : member.fd, POLLIN, 0});
    }
    (void)::poll(polled.data(), polled.size(), 50);
    const Clock::time_point now = Clock::now();
    bool open_left = false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      CrowdMember& member = members_[i];
      if (member.server_closed) continue;
      if (polled[i].revents != 0) {
        char chunk[4096];
        const ssize_t got = ::recv(member.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
          member.received.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          member.server_closed = true;
          member.closed = now;
          continue;
        }
      }
      open_left = true;
      if (member.kind == CrowdKind::Trickling && now >= next_trickle) {
        (void)::send(member.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (now >= next_trickle) next_trickle = now + kTrickleGap;
    if (!open_left) {
      all_closed_.store(true);
      return;
    }
  }
}

bool Crowd::WaitUntilAllClosed(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!all_closed_.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop_.store(true);
  if (driver_.joinable()) driver_.join();
  return all_closed_.load();
}

void Crowd::Close() {
  stop_.store(true);
  if (driver_.joinable()) driver_.join();
  for (CrowdMember& member : members_) {
    if (member.fd >= 0) ::close(member.fd);
    member.fd = -1;
  }
}

std::vector<std::string> LoopbackAddresses(int block, int count) {
  std::vector<std::string> addresses;
  for (int n = 0; n < count; ++n) {
    addresses.push_back("127." + std::to_string(block) + "." + std::to_string(n / 250) + "." +
                        std::to_string(n % 250 + 1));
  }
  return addresses;
}

bool ClosedUnanswered(std::uint16_t port, const std::string& source,
                      std::chrono::milliseconds wait) {
  const int fd = Connect(port, source);
  if (fd < 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  bool closed = false;
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    closed = got == 0 || (got < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}

}  // namespace krv::test
