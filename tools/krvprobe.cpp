// krvprobe: checks that a lobby server answers the game's protocol. It connects the way the game client does, waits for the
// "VersionCheck" greeting (and acknowledges it), measures one ping, and
// disconnects cleanly, so the server keeps no session behind.
//
//   krvprobe [--port 6112] [--address 127.0.0.1] [--timeout 3]
//
// Prints one line and exits 0 when the server answered every step, 1 when a
// step failed (the line names it), 2 for a bad command line. The address is
// any IPv4 address in dotted-decimal form (no name lookup): run it on the
// server's box, or from outside against the address players are given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "client/client_protocol.h"
#include "lobby/rpc_reader.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

namespace {

constexpr char kUsage[] = "krvprobe [--port 6112] [--address 127.0.0.1] [--timeout 3]\n";
using krv::client::IsSystem;

double Now() { return krv::client::MonotonicSeconds(); }

struct Probe {
  int fd = -1;
  sockaddr_in server{};
  double deadline = 0;

  void Send(const krv::Bytes& bytes) const {
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server);
  }

  // Waits for the first message the predicate accepts; every reliable
  // message from the server is acknowledged on the way.
  template <typename Accept>
  bool WaitFor(Accept&& accept) {
    std::uint16_t ack_seq = 0;
    std::uint8_t buffer[65536];
    while (true) {
      const double left = deadline - Now();
      if (left <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      bool done = false;
      krv::SplitDatagram(buffer, static_cast<std::size_t>(got), [&](const krv::Msg& msg) {
        if (msg.type == krv::kMsgData && msg.channel >= 16) {
          Send(krv::MakeAck(ack_seq++, msg.channel, msg.seq));
        }
        if (!done && accept(msg)) done = true;
      });
      if (done) return true;
    }
  }
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "krvprobe: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  long port = 6112;
  double timeout = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc || (arg != "--port" && arg != "--address" && arg != "--timeout")) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--address") {
      address = value;
    } else if (arg == "--port") {
      port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "krvprobe: bad --port %s\n", value.c_str());
        return 2;
      }
    } else {
      timeout = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(timeout > 0) || timeout > 3600) {
        std::fprintf(stderr, "krvprobe: bad --timeout %s\n", value.c_str());
        return 2;
      }
    }
  }

  Probe probe;
  probe.server.sin_family = AF_INET;
  probe.server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &probe.server.sin_addr) != 1) {
    std::fprintf(stderr, "krvprobe: --address must be an IPv4 address: %s\n", address.c_str());
    return 2;
  }
  probe.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe.fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  const std::string target = "udp://" + address + ":" + std::to_string(port);

  // Connect with a fresh identity and peer number, so that two probes never
  // look like one session to the server.
  std::uint8_t identity[16] = {};
  std::uint32_t peer_number = 0;
  if (!krv::client::RandomBytes(identity, sizeof identity) ||
      !krv::client::RandomBytes(&peer_number, sizeof peer_number)) {
    ::close(probe.fd);
    return Fail("no random bytes for the probe's identity");
  }
  peer_number = (peer_number & 0x7fffffffu) | 1u;

  probe.deadline = Now() + timeout;
  probe.Send(krv::client::MakeConnectRequest(identity, static_cast<std::int32_t>(peer_number)));
  const bool replied = probe.WaitFor([](const krv::Msg& m) {
    return IsSystem(m, krv::kSysConnectReply) && m.len == krv::client::kConnectReplyLength;
  });
  if (!replied) {
    ::close(probe.fd);
    return Fail(target + ": no Connect reply");
  }

  probe.Send(krv::MakeSystemMsg(krv::kSysEstablished, {}));
  std::string version;
  const bool greeted = probe.WaitFor([&version](const krv::Msg& m) {
    if (m.type != krv::kMsgData || m.channel != krv::kReliableRpcChannel) return false;
    std::string name;
    krv::R reader;
    if (!krv::DecodeRpcName(m.data, m.len, name, reader) || name != "VersionCheck") return false;
    version = reader.lstr();
    return !reader.failed;
  });
  if (!greeted) {
    ::close(probe.fd);
    return Fail(target + ": no VersionCheck after ConnectionEstablished");
  }

  const krv::Bytes token = {'k', 'r', 'v', 'p', 'r', 'o', 'b', 'e'};
  const double ping_sent = Now();
  probe.Send(krv::MakeSystemMsg(krv::kSysPing, token));
  const bool ponged = probe.WaitFor([&token](const krv::Msg& m) {
    return IsSystem(m, krv::kSysPong) && m.len == 9 &&
           std::memcmp(m.data + 1, token.data(), token.size()) == 0;
  });
  const double rtt_ms = (Now() - ping_sent) * 1000;
  probe.Send(krv::MakeSystemMsg(krv::kSysDisconnect, {}));
  ::close(probe.fd);
  if (!ponged) return Fail(target + ": no pong");
  std::printf("krvprobe: %s ok: VersionCheck %s, ping %.1f ms\n", target.c_str(), version.c_str(),
              rtt_ms);
  return 0;
}
