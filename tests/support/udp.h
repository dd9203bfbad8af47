// A plain UDP socket on 127.0.0.1 for tests: send raw datagrams to the
// server and receive what it answers, with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace krv::test {

class UdpSocket {
 public:
  UdpSocket();  // bound to 127.0.0.1 on an ephemeral port
  // Bound to this address of 127.0.0.0/8 (host order) on an ephemeral port.
  explicit UdpSocket(std::uint32_t local_host);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const;
  // One datagram, or none when nothing arrives within the limit.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds limit) const;
  std::uint16_t local_port() const { return local_port_; }
  // Asks for a receive buffer of this size (the kernel may grant less), for
  // a test that must not lose a burst.
  void SetReceiveBuffer(int bytes) const;

 private:
  int fd_ = -1;
  std::uint16_t local_port_ = 0;
};

}  // namespace krv::test
