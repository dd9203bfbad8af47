#include "krvload/options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace krv::load {

const char* const kLoadUsage =
    "krvload ping  [--peers 100] [--rate 30] [--duration 10] [--warmup 1] [--echo] [common]\n"
    "krvload match [--clients 100] [--match-type 1] [common]\n"
    "krvload idle  [--peers 100] [--duration 0] [--echo] [common]\n"
    "krvload echo  [--address 127.0.0.1] [--port 6112] [--duration 0] [--batched]\n"
    "krvload flood [--pattern handshake|ping] [--sources 10000] [--rate 20000] [common]\n"
    "common: [--address 127.0.0.1] [--port 6112] [--timeout 60] [--server-pid PID]\n"
    "        [--threads 4] [--source 127.42.0.1] [--per-address 100] [--window 64]\n";

namespace {

// Pings alone stay at 30 a second so that acknowledgements fit below the
// server's limit of 40 datagrams a second per peer.
constexpr double kMaxPingRate = 30;
constexpr int kMaxPeers = 100000;
constexpr int kMaxFloodSources = 1000000;
constexpr double kMaxFloodRate = 1e6;

ParseResult Fault(const std::string& text) {
  ParseResult result;
  result.exit_status = 2;
  result.message = "krvload: " + text + "\n";
  return result;
}

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool ParseDouble(const char* text, double low, double high, double& out) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < low ||
      value > high) {
    return false;
  }
  out = value;
  return true;
}

bool ParseInt(const char* text, long low, long high, long& out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

ParseResult ParseLoadOptions(int argc, const char* const* argv, LoadOptions& options) {
  ParseResult usage;
  usage.exit_status = 2;
  usage.message = kLoadUsage;
  if (argc < 2) return usage;
  const std::string_view mode = argv[1];
  if (mode == "-h" || mode == "--help" || mode == "help") {
    usage.exit_status = 0;
    return usage;
  }
  if (mode == "ping") {
    options.mode = Mode::Ping;
  } else if (mode == "match") {
    options.mode = Mode::Match;
    options.timeout = 120;
  } else if (mode == "idle") {
    options.mode = Mode::Idle;
    options.duration = 0;
  } else if (mode == "echo") {
    options.mode = Mode::Echo;
    options.duration = 0;
  } else if (mode == "flood") {
    options.mode = Mode::Flood;
    options.peers = 10000;
    options.rate = 20000;
    options.per_address = 1;
  } else {
    return usage;
  }
  ::inet_pton(AF_INET, "127.0.0.1", &options.address);
  ::inet_pton(AF_INET, "127.42.0.1", &options.source);

  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      usage.exit_status = 0;
      return usage;
    }
    if (name == "--echo" && (options.mode == Mode::Ping || options.mode == Mode::Idle)) {
      options.echo_target = true;
      continue;
    }
    if (name == "--batched" && options.mode == Mode::Echo) {
      options.batched = true;
      continue;
    }
    if (i + 1 >= argc) return usage;
    const char* value = argv[++i];
    const std::string bad = "bad " + std::string(name) + " " + value;
    long number = 0;
    const bool traffic = options.mode != Mode::Echo;
    if (name == "--address" || (name == "--source" && traffic)) {
      in_addr parsed{};
      if (::inet_pton(AF_INET, value, &parsed) != 1 || !IsLoopback(parsed)) {
        return Fault(std::string(name) + " must be an IPv4 address in 127.0.0.0/8: " + value);
      }
      (name == "--address" ? options.address : options.source) = parsed;
    } else if (name == "--port") {
      if (!ParseInt(value, 1, 65535, number)) return Fault(bad);
      options.port = static_cast<std::uint16_t>(number);
    } else if (name == "--duration" && options.mode != Mode::Match) {
      if (!ParseDouble(value, options.mode == Mode::Ping ? 0.1 : 0, 86400, options.duration)) {
        return Fault(bad);
      }
    } else if (!traffic) {
      return usage;
    } else if (options.mode == Mode::Flood && name == "--pattern") {
      if (std::string_view(value) == "handshake") {
        options.pattern = FloodPattern::Handshake;
      } else if (std::string_view(value) == "ping") {
        options.pattern = FloodPattern::Ping;
      } else {
        return Fault(bad);
      }
    } else if (options.mode == Mode::Flood && name == "--sources") {
      if (!ParseInt(value, 1, kMaxFloodSources, number)) return Fault(bad);
      options.peers = static_cast<int>(number);
    } else if (options.mode == Mode::Flood && name == "--rate") {
      if (!ParseDouble(value, 1, kMaxFloodRate, options.rate)) return Fault(bad);
    } else if (options.mode == Mode::Flood &&
               (name == "--peers" || name == "--clients" || name == "--window")) {
      return usage;
    } else if ((name == "--peers" && options.mode != Mode::Match) ||
               (name == "--clients" && options.mode == Mode::Match)) {
      if (!ParseInt(value, 1, kMaxPeers, number)) return Fault(bad);
      options.peers = static_cast<int>(number);
    } else if (name == "--rate" && options.mode == Mode::Ping) {
      if (!ParseDouble(value, 0.1, kMaxPingRate, options.rate)) {
        return Fault(bad + " (0.1 to 30 pings a second per peer)");
      }
    } else if (name == "--warmup" && options.mode == Mode::Ping) {
      if (!ParseDouble(value, 0, 3600, options.warmup)) return Fault(bad);
    } else if (name == "--match-type" && options.mode == Mode::Match) {
      if (!ParseInt(value, INT32_MIN, INT32_MAX, number)) return Fault(bad);
      options.match_type = static_cast<int>(number);
    } else if (name == "--timeout") {
      if (!ParseDouble(value, 0.1, 86400, options.timeout)) return Fault(bad);
    } else if (name == "--server-pid") {
      if (!ParseInt(value, 1, INT32_MAX, number)) return Fault(bad);
      options.server_pid = static_cast<pid_t>(number);
    } else if (name == "--threads") {
      if (!ParseInt(value, 1, 64, number)) return Fault(bad);
      options.threads = static_cast<int>(number);
    } else if (name == "--per-address") {
      // A flood's sources use the ports from 20000 up on each address.
      if (!ParseInt(value, 1, options.mode == Mode::Flood ? 40000 : 60000, number)) {
        return Fault(bad);
      }
      options.per_address = static_cast<int>(number);
    } else if (name == "--window") {
      if (!ParseInt(value, 1, kMaxPeers, number)) return Fault(bad);
      options.window = static_cast<int>(number);
    } else {
      return usage;
    }
  }
  if (options.mode != Mode::Echo) {
    const std::uint64_t last = ntohl(options.source.s_addr) +
                               static_cast<std::uint64_t>(options.peers - 1) /
                                   static_cast<std::uint64_t>(options.per_address);
    if (last > 0x7ffffffeu) {
      return Fault("the source addresses would leave 127.0.0.0/8: use a lower --source or a "
                   "higher --per-address");
    }
  }
  ParseResult ok;
  ok.ok = true;
  return ok;
}

}  // namespace krv::load
