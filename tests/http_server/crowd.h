// A crowd of hostile HTTP clients driven from one test thread: idle
// connections that send nothing, half-sent ones that stop in the middle of
// the head, and trickling ones that send one byte a second for ever. The
// crowd records, for every connection, what the server sent and when it
// closed the connection; a reconnecting crowd instead opens a new
// connection from the same source as soon as the server closes one, for as
// long as it is driven. Fresh clients are probed alongside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace krv::test {

enum class CrowdKind { Idle, HalfSent, Trickling };

struct CrowdMember {
  CrowdKind kind = CrowdKind::Idle;
  std::string source;
  int fd = -1;
  std::string received;
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point closed;  // by the server
  bool server_closed = false;
  bool connecting = false;  // reconnecting: the handshake is under way
};

class Crowd {
 public:
  Crowd() = default;
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connects `per_address` members from each of `addresses` loopback
  // sources, kinds in turn from `kinds`, and starts driving them. False when
  // a connection could not be made.
  bool Open(std::uint16_t port, const std::vector<std::string>& addresses, int per_address,
            const std::vector<CrowdKind>& kinds, bool reconnect = false);
  // Waits until the server closed every member, at most `limit`; then stops
  // driving. True when all were closed.
  bool WaitUntilAllClosed(std::chrono::milliseconds limit);
  // Stops driving and closes every member's socket.
  void Close();
  // Valid once driving stopped.
  const std::vector<CrowdMember>& members() const { return members_; }

 private:
  void Drive();
  void Reconnect(CrowdMember& member);

  std::uint16_t port_ = 0;
  bool reconnect_ = false;
  std::vector<CrowdMember> members_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> all_closed_{false};
  std::thread driver_;
};

// One fresh request's fate: how long until the server closed the
// connection, and the status line of what it sent.
struct ProbeResult {
  std::string source;
  std::string status_line;
  std::chrono::milliseconds took{0};
};

// Sends, every `interval` for `duration`, one request from a fresh source
// (sources[i], one each), alternating GET /healthz and a registration,
// each in a connection of its own and each given up after 3 seconds.
// Registrations are of `nickname_prefix` and a number. Each client waits
// `think` between its connect and its request; `took` counts from before
// the connect.
std::vector<ProbeResult> ProbeFreshClients(std::uint16_t port,
                                           const std::vector<std::string>& sources,
                                           std::chrono::milliseconds interval,
                                           const std::string& nickname_prefix,
                                           std::chrono::milliseconds think = {});

// A registration of `nickname` with a valid verifier.
std::string RegistrationRequest(const std::string& nickname);

// `count` distinct loopback addresses 127.<block>.<n / 250>.<n % 250 + 1>.
std::vector<std::string> LoopbackAddresses(int block, int count);

// `count` loopback addresses in as many /24 networks,
// 127.<block + n / 256>.<n % 256>.1.
std::vector<std::string> SpreadLoopbackAddresses(int block, int count);

}  // namespace krv::test
