// echo: the baselines of this machine. A bare UDP echo with the server's
// loop shape: wait up to 50 ms for the socket, receive one datagram, send
// it back to where it came from. With --batched the same loop takes up to
// 32 datagrams per recvmmsg and answers them with one sendmmsg, about the
// most one thread answers here. No handshake and no state per peer; ping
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

namespace {

constexpr unsigned kBatch = 32;
constexpr std::size_t kSlotBytes = 2048;  // pings are a few bytes; longer ones are cut

// One datagram echoed per readable wake-up.
unsigned long long EchoOne(int fd, std::vector<std::uint8_t>& buffer) {
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0) return 0;
  (void)::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
  return 1;
}

// Up to kBatch datagrams echoed per wake-up, in the order received.
unsigned long long EchoBatch(int fd, std::vector<std::uint8_t>& buffer) {
  sockaddr_in from[kBatch] = {};
  iovec iov[kBatch];
  mmsghdr headers[kBatch] = {};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i].iov_base = buffer.data() + i * kSlotBytes;
    iov[i].iov_len = kSlotBytes;
    headers[i].msg_hdr.msg_name = &from[i];
    headers[i].msg_hdr.msg_namelen = sizeof from[i];
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = ::recvmmsg(fd, headers, kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) iov[i].iov_len = headers[i].msg_len;
  int sent = 0;
  while (sent < got) {
    const int n = ::sendmmsg(fd, headers + sent, static_cast<unsigned>(got - sent), 0);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++sent;  // refused: that one is lost, the rest still go
    }
  }
  return static_cast<unsigned long long>(got);
}

}  // namespace

int RunEcho(const LoadOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "krvload: socket: %s\n", std::strerror(errno));
    return 1;
  }
  // The server's receive buffer, so that both absorb the same bursts.
  const int receive_buffer = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  std::printf("krvload echo %s%s\n", TargetText(options).c_str(),
              options.batched ? " (batched)" : "");
  std::fflush(stdout);

  std::vector<std::uint8_t> buffer(options.batched ? kBatch * kSlotBytes : 65536);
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
    echoed += options.batched ? EchoBatch(fd, buffer) : EchoOne(fd, buffer);
  }
  ::close(fd);
  std::printf("krvload echo: %llu datagrams echoed\n", echoed);
  return 0;
}

}  // namespace krv::load
