// echo: the baseline of this machine. A bare UDP echo with the server's
// loop shape: wait up to 50 ms for the socket, receive one datagram, send
// it back to where it came from. No handshake and no state per peer; ping
// mode with --echo counts each echoed ping as its pong.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/client_protocol.h"
#include "krvload/modes.h"
#include "krvload/run_support.h"

namespace krv::load {

int RunEcho(const LoadOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "krvload: socket: %s\n", std::strerror(errno));
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = options.address;
  address.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "krvload: bind %s: %s\n", TargetText(options).c_str(),
                 std::strerror(errno));
    ::close(fd);
    return 1;
  }
  std::printf("krvload echo %s\n", TargetText(options).c_str());
  std::fflush(stdout);

  std::vector<std::uint8_t> buffer(65536);
  unsigned long long echoed = 0;
  const double end = options.duration > 0 ? client::MonotonicSeconds() + options.duration : 0;
  while (!StopRequested() && (end == 0 || client::MonotonicSeconds() < end)) {
    pollfd ready{fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, 50);
    if (got < 0 && errno != EINTR) {
      std::fprintf(stderr, "krvload: poll: %s\n", std::strerror(errno));
      break;
    }
    if (got <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    (void)::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&from), from_len);
    ++echoed;
  }
  ::close(fd);
  std::printf("krvload echo: %llu datagrams echoed\n", echoed);
  return 0;
}

}  // namespace krv::load
