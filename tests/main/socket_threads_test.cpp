// The socket threads and the ring between them and the lobby: a producer
// and a consumer racing through a small ring lose nothing and keep the
// order; on real sockets on 127.0.0.1, batches received by the receiver
// thread come out in arrival order, and a sink on one or two sender
// threads sends the datagrams to each peer in call order, the last ones
// before Stop returns.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "main/socket_threads.h"
#include "main/spsc_ring.h"
#include "main/udp_sink.h"
#include "support/recorder_sink.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

TEST(SpscRingTest, ARacingProducerAndConsumerKeepOrderAndLoseNothing) {
  // A small ring, so that both sides keep finding it full or empty.
  SpscRing<std::uint64_t, 8> ring;
  constexpr std::uint64_t kValues = 200000;
  std::thread producer([&] {
    for (std::uint64_t v = 1; v <= kValues;) {
      if (ring.TryPush(v)) {
        ++v;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 1;
  std::uint64_t misordered = 0;
  // Bounded: far more tries than the values need on any machine.
  for (std::uint64_t tries = 0; expected <= kValues && tries < 1000 * kValues; ++tries) {
    std::uint64_t v = 0;
    if (!ring.TryPop(v)) {
      std::this_thread::yield();
      continue;
    }
    if (v != expected) ++misordered;
    expected = v + 1;
  }
  producer.join();
  EXPECT_EQ(misordered, 0u);
  EXPECT_EQ(expected, kValues + 1);
  std::uint64_t extra = 0;
  EXPECT_FALSE(ring.TryPop(extra));
  EXPECT_TRUE(ring.Empty());

  // Full and empty refuse and change nothing.
  SpscRing<int, 2> pair;
  EXPECT_TRUE(pair.TryPush(1));
  EXPECT_TRUE(pair.TryPush(2));
  EXPECT_FALSE(pair.TryPush(3));
  int out = 0;
  EXPECT_TRUE(pair.TryPop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(pair.TryPop(out));
  EXPECT_EQ(out, 2);
  EXPECT_FALSE(pair.TryPop(out));
  EXPECT_EQ(out, 2);
}

int BoundSocket(sockaddr_in& address) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = LoopbackAddress(0);
  if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  const int buffer = 4 << 20;
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return sock;
}

TEST(ReceiverThreadTest, BatchesComeOutInArrivalOrder) {
  sockaddr_in address{};
  const int sock = BoundSocket(address);
  ASSERT_GE(sock, 0);
  constexpr int kDatagrams = 1000;  // many batches, and more than the thread holds at once
  {
    ReceiverThread receiver(sock);
    std::string error;
    ASSERT_TRUE(receiver.Start(error)) << error;
    UdpSocket client;
    // In waves of 100, each sent once the last has been taken, so that the
    // kernel's buffer never has to hold more than a wave on a busy machine.
    std::atomic<int> taken{0};
    std::thread sender([&] {
      for (int i = 0; i < kDatagrams; ++i) {
        if (i % 100 == 0) {
          for (int waits = 0; taken.load() < i && waits < 2000; ++waits) {
            std::this_thread::sleep_for(milliseconds(1));
          }
        }
        client.SendTo(ntohs(address.sin_port),
                      {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
      }
    });
    int next = 0;
    bool in_order = true;
    // Bounded by the datagrams (a batch holds at least one) and by the
    // waits that bring none.
    for (int waits = 0; next < kDatagrams && waits < 200;) {
      ReceiveBatch* batch = receiver.Take(milliseconds(50));
      if (batch == nullptr) {
        ++waits;
        continue;
      }
      ReceivedDatagram datagram;
      while (TakeDatagram(*batch, datagram)) {
        const int value = datagram.data[0] | (datagram.data[1] << 8);
        in_order = in_order && datagram.size == 2 && value == next &&
                   ntohs(datagram.from.sin_port) == client.local_port();
        ++next;
      }
      taken.store(next);
      receiver.GiveBack(batch);
    }
    sender.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kDatagrams);
    EXPECT_EQ(receiver.failure(), 0);
    receiver.Stop();
  }
  ::close(sock);
}

TEST(SenderThreadTest, SinksOnSenderThreadsSendInCallOrderPerPeerAndAllBeforeStop) {
  // One sender, and two sharing the peers between them.
  for (const std::size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    std::vector<std::unique_ptr<UdpSocket>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<UdpSocket>());
      peers.back()->SetReceiveBuffer(4 << 20);
    }
    UdpSocket big;
    std::atomic<std::uint64_t> sent{0};
    constexpr int kDatagrams = 3000;  // many more batches than the threads have
    {
      std::vector<std::unique_ptr<SenderThread>> senders;
      std::vector<SenderThread*> list;
      for (std::size_t i = 0; i < count; ++i) {
        senders.push_back(std::make_unique<SenderThread>(sock, sent));
        std::string error;
        ASSERT_TRUE(senders.back()->Start(error)) << error;
        list.push_back(senders.back().get());
      }
      UdpSink sink(list);
      sink.Send(LoopbackAddress(0), Bytes{9});  // refused by the kernel; the rest still go
      sink.Send(LoopbackAddress(big.local_port()), Bytes(60000, 7));
      for (int i = 0; i < kDatagrams; ++i) {
        sink.Send(LoopbackAddress(peers[static_cast<std::size_t>(i % 3)]->local_port()),
                  Bytes{static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
        if (i % 250 == 0) sink.Flush();  // turns of different sizes
      }
      sink.Flush();
      for (auto& sender : senders) sender->Stop();  // returns once all handed is sent
    }
    EXPECT_EQ(sent.load(), static_cast<std::uint64_t>(kDatagrams + 1));
    EXPECT_EQ(big.Receive(milliseconds(2000)), std::optional<Bytes>(Bytes(60000, 7)));
    for (int i = 0; i < kDatagrams; ++i) {
      const Bytes expected{static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
      ASSERT_EQ(peers[static_cast<std::size_t>(i % 3)]->Receive(milliseconds(2000)),
                std::optional<Bytes>(expected))
          << i;
    }
    for (const auto& peer : peers) EXPECT_FALSE(peer->Receive(milliseconds(20)));
    ::close(sock);
  }
}

}  // namespace
}  // namespace krv::test
