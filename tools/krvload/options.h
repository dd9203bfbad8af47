// The krvload command line: one mode word, then options matched whole,
// each taking the next argument as its value, the last occurrence winning.
// Parsing is a pure function of the arguments; it never opens anything.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace krv::load {

enum class Mode { Ping, Match, Idle, Echo, Flood, Help };
enum class FloodPattern { Handshake, Ping };

struct LoadOptions {
  Mode mode = Mode::Help;
  in_addr address{};         // the server (or, for echo, the address to serve on)
  std::uint16_t port = 6112;
  int peers = 100;           // ping and idle: peers; match: clients
  double rate = 30;          // pings a second per peer
  double duration = 10;      // ping: measured seconds; idle, echo: 0 = until a signal
  double warmup = 1;         // ping: seconds of pinging before the measurement
  double timeout = 60;       // ping, idle: to establish every peer; match: to reach the match
  int match_type = 1;
  // ping, idle: the target is `krvload echo`, which has no handshake (idle
  // peers then only hold their sockets, the echo keeping nothing per peer)
  bool echo_target = false;
  // echo: take and answer up to 32 datagrams per call (recvmmsg/sendmmsg),
  // about the most one thread answers; without it, one recvfrom and one
  // sendto per datagram
  bool batched = false;
  pid_t server_pid = 0;      // 0: no server readings
  int threads = 4;
  in_addr source{};          // first source address
  int per_address = 100;     // peers per source address
  int window = 64;           // handshakes in flight at once
  // flood: what each source sends (peers: sources; rate: sources a second)
  FloodPattern pattern = FloodPattern::Handshake;
};

struct ParseResult {
  bool ok = false;
  int exit_status = 0;  // when not ok: 0 after --help, 2 for a fault
  std::string message;  // usage or the fault, with its newline
};

extern const char* const kLoadUsage;

ParseResult ParseLoadOptions(int argc, const char* const* argv, LoadOptions& options);

}  // namespace krv::load
