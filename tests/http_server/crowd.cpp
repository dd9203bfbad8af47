#include "crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/crypto.h"
#include "http_client.h"

namespace krv::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTrickleGap = std::chrono::milliseconds(1000);
// Past this the driving loop ends without setting all_closed_, so a wait then reports false.
constexpr auto kLongestDrive = std::chrono::seconds(60);

// None of these completes a request head. The trickling one stops inside a header value, so every
// later "a" only lengthens that value.
std::string OpeningBytes(CrowdKind kind) {
  switch (kind) {
    case CrowdKind::Idle: return "";
    case CrowdKind::HalfSent: return "POST /api/accounts HTTP/1.1\r\nContent-Type: appl";
    case CrowdKind::Trickling: return "GET /healthz HTTP/1.1\r\nX-Slow: ";
  }
  return "";
}

// A connection from `source` to 127.0.0.1:port whose handshake has begun.
int StartConnect(std::uint16_t port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No local port is set, so the kernel picks one. EINPROGRESS is the normal result on a
  // non-blocking socket; Drive learns the outcome later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The send result can be ignored: if the connection is already gone, the next recv in Drive finds
// out. MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
void SendOpening(CrowdMember& member) {
  const std::string bytes = OpeningBytes(member.kind);
  if (!bytes.empty()) (void)::send(member.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

Crowd::~Crowd() { Close(); }

bool Crowd::Open(std::uint16_t port, const std::vector<std::string>& addresses, int per_address,
                 const std::vector<CrowdKind>& kinds, bool reconnect) {
  port_ = port;
  reconnect_ = reconnect;
  std::size_t next_kind = 0;
  for (const std::string& source : addresses) {
    for (int i = 0; i < per_address; ++i) {
      CrowdMember member;
      // The counter runs on across addresses. With 3 kinds and 8 per address, the second address
      // starts at 8 % 3 = 2, the third kind. `kinds` must not be empty.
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
  // Started last, once the list is complete: from here the thread alone touches members_, which no
  // longer grows.
  driver_ = std::thread([this] { Drive(); });
  return true;
}

// Starts over without blocking, so one slow handshake does not hold up the others. Only the newest
// connection's bytes are kept. If no socket can be had, the member counts as closed and is not
// tried again.
void Crowd::Reconnect(CrowdMember& member) {
  ::close(member.fd);
  member.fd = StartConnect(port_, member.source);
  member.connecting = member.fd >= 0;
  member.server_closed = member.fd < 0;
  member.received.clear();
  member.opened = Clock::now();
}

void Crowd::Drive() {
  const Clock::time_point give_up = Clock::now() + kLongestDrive;
  Clock::time_point next_trickle = Clock::now() + kTrickleGap;
  std::vector<pollfd> polled;
  while (!stop_.load() && Clock::now() < give_up) {
    polled.clear();
    for (const CrowdMember& member : members_) {
      // poll skips a negative descriptor, so closed members keep their slot and polled[i] still
      // matches members_[i]. A finished handshake shows as writable.
      polled.push_back(pollfd{member.server_closed ? -1 : member.fd,
                              static_cast<short>(member.connecting ? POLLOUT : POLLIN), 0});
    }
    (void)::poll(polled.data(), polled.size(), 50);
    const Clock::time_point now = Clock::now();
    bool open_left = false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      CrowdMember& member = members_[i];
      if (member.server_closed) continue;
      if (member.connecting) {
        open_left = true;
        if (polled[i].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        (void)::getsockopt(member.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // SO_ERROR tells whether the handshake failed; a refused one is simply tried again.
        if (error != 0) {
          Reconnect(member);
        } else {
          member.connecting = false;
          SendOpening(member);
        }
        continue;
      }
      // Errors and hang-ups count too, as recv then returns the end of stream or the error.
      if (polled[i].revents != 0) {
        char chunk[4096];
        const ssize_t got = ::recv(member.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
          member.received.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          member.server_closed = true;
          member.closed = now;
          // Leaves open_left untouched, so the loop can finish once the last member is closed.
          if (!reconnect_) continue;
          Reconnect(member);
          open_left = true;
          continue;
        }
      }
      open_left = true;
      if (member.kind == CrowdKind::Trickling && now >= next_trickle) {
        (void)::send(member.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    // Moved on only after the whole pass, so that all trickling members send in the same one.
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
  // Joining before the flag is read again counts a close seen in the driver's last pass, and makes
  // members() readable.
  if (driver_.joinable()) driver_.join();
  return all_closed_.load();
}

void Crowd::Close() {
  stop_.store(true);
  // The thread must be gone before its descriptors are closed. Setting them to -1 lets the
  // destructor call this again harmlessly.
  if (driver_.joinable()) driver_.join();
  for (CrowdMember& member : members_) {
    if (member.fd >= 0) ::close(member.fd);
    member.fd = -1;
  }
}

std::string RegistrationRequest(const std::string& nickname) {
  const std::string body = "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" +
                           HexLower(Sha256Hash(nickname)) + "\"}";
  return "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<ProbeResult> ProbeFreshClients(std::uint16_t port,
                                           const std::vector<std::string>& sources,
                                           std::chrono::milliseconds interval,
                                           const std::string& nickname_prefix,
                                           std::chrono::milliseconds think) {
  std::vector<ProbeResult> results(sources.size());
  std::vector<std::thread> probes;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::this_thread::sleep_until(start + interval * i);
    probes.emplace_back([&, i] {
      ProbeResult& result = results[i];
      result.source = sources[i];
      Exchange exchange;
      exchange.chunks = {i % 2 == 0 ? std::string("GET /healthz HTTP/1.1\r\n\r\n")
                                    : RegistrationRequest(nickname_prefix + std::to_string(i))};
      if (think.count() > 0) {
        exchange.chunks.insert(exchange.chunks.begin(), "");
        exchange.gap = think;
      }
      exchange.source = sources[i];
      exchange.limit = std::chrono::seconds(3);
      const Clock::time_point sent = Clock::now();
      result.status_line = Send(port, exchange).status_line;
      result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    });
  }
  for (std::thread& probe : probes) probe.join();
  return results;
}

std::vector<std::string> LoopbackAddresses(int block, int count) {
  std::vector<std::string> addresses;
  for (int n = 0; n < count; ++n) {
    // The last part stays within 1 to 250: n = 249 gives 127.<block>.0.250 and n = 250 gives
    // 127.<block>.1.1.
    addresses.push_back("127." + std::to_string(block) + "." + std::to_string(n / 250) + "." +
                        std::to_string(n % 250 + 1));
  }
  return addresses;
}

std::vector<std::string> SpreadLoopbackAddresses(int block, int count) {
  std::vector<std::string> addresses;
  for (int n = 0; n < count; ++n) {
    addresses.push_back("127." + std::to_string(block + n / 256) + "." + std::to_string(n % 256) +
                        ".1");
  }
  return addresses;
}

}  // namespace krv::test
