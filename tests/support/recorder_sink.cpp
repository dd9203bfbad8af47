#include "support/recorder_sink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace krv::test {

sockaddr_in LoopbackAddress(std::uint16_t port, std::uint8_t host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl((127u << 24) | host);
  return addr;
}

int BoundLoopbackSocket(sockaddr_in& address) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (sock < 0 ||
      ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (sock >= 0) ::close(sock);
    return -1;
  }
  const int buffer = 4 << 20;
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return sock;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // Compares fields rather than raw memory, so the padding in sockaddr_in has no influence.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::vector<Bytes> RecorderSink::To(const sockaddr_in& to) const {
  std::vector<Bytes> out;
  for (const SentDatagram& d : sent_) {
    if (SameAddress(d.to, to)) out.push_back(d.bytes);
  }
  return out;
}

std::vector<SentDatagram> RecorderSink::Take() { return std::exchange(sent_, {}); }

std::size_t RecorderSink::BytesTo(const sockaddr_in& to) const {
  std::size_t total = 0;
  for (const SentDatagram& d : sent_) {
    if (SameAddress(d.to, to)) total += d.bytes.size();
  }
  return total;
}

}  // namespace krv::test
