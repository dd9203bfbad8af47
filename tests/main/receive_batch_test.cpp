// One recvmmsg batch on a real socket on 127.0.0.1: datagrams short and
// long, around the compact part's edge and at the largest UDP size, come
// out whole, in order, with their source.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "main/receive_batch.h"
#include "support/recorder_sink.h"
#include "support/udp.h"

namespace krv::test {
namespace {

TEST(ReceiveBatchTest, ShortAndLongDatagramsComeOutWholeInOrder) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address = LoopbackAddress(0);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  const int buffer = 4 << 20;
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  const std::vector<std::size_t> sizes = {
      1, 13, kCompactBytes - 1, kCompactBytes, kCompactBytes + 1, 9000, 65507, 13, 65507};
  UdpSocket client;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    std::vector<std::uint8_t> datagram(sizes[n]);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
      datagram[i] = static_cast<std::uint8_t>(i * 7 + n);
    }
    client.SendTo(ntohs(address.sin_port), datagram);
  }
  ReceiveBatch batch;
  std::size_t taken = 0;
  // Bounded: the datagrams are on the socket within a few milliseconds.
  for (int tries = 0; taken < sizes.size() && tries < 200; ++tries) {
    if (ReceiveDatagrams(sock, batch) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ReceivedDatagram datagram;
    while (TakeDatagram(batch, datagram)) {
      ASSERT_LT(taken, sizes.size());
      ASSERT_EQ(datagram.size, sizes[taken]);
      EXPECT_EQ(ntohs(datagram.from.sin_port), client.local_port());
      bool whole = true;
      for (std::size_t i = 0; i < datagram.size; ++i) {
        whole = whole && datagram.data[i] == static_cast<std::uint8_t>(i * 7 + taken);
      }
      EXPECT_TRUE(whole) << "datagram " << taken << " of " << datagram.size << " bytes";
      ++taken;
    }
  }
  EXPECT_EQ(taken, sizes.size());
  ::close(sock);
}

}  // namespace
}  // namespace krv::test
