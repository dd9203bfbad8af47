#include "support/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace krv::test {

UdpSocket::UdpSocket(std::uint32_t source) {
  if ((source >> 24) != 127) std::abort();  // tests send only on loopback
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(source);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpSocket::SetReceiveBuffer(int bytes) const {
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::optional<std::vector<std::uint8_t>> UdpSocket::Receive(
    std::chrono::milliseconds limit) const {
  pollfd pfd{fd_, POLLIN, 0};
  // A zero limit only checks the queue. Timeouts and poll errors both give nullopt.
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so nothing is truncated. An empty datagram returns an empty
  // vector, not nullopt.
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

}  // namespace krv::test
