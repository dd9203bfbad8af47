// The socket threads and the ring between them and the lobby: a producer
// and a consumer racing through a small ring lose nothing and keep the
// order; on real sockets on 127.0.0.1, batches received by the receiver
// thread come out in arrival order, and a sink on one or two sender
// threads sends the datagrams to each peer in call order, the last ones
// before Stop returns; the socket work handed to the threads and taken
// back again and again loses, repeats and reorders nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "main/receive_batch.h"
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

// Datagrams numbered 0 to count - 1 (two bytes, low first), in waves, each
// sent once the last has been taken, so that the kernel's buffer never has
// to hold more than a wave on a busy machine.
void SendNumbered(const UdpSocket& client, const sockaddr_in& to, int count, int wave,
                  const std::atomic<int>& taken) {
  for (int i = 0; i < count; ++i) {
    if (i % wave == 0) {
      for (int waits = 0; taken.load() < i && waits < 2000; ++waits) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    client.SendTo(ntohs(to.sin_port),
                  {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
  }
}

TEST(ReceiverThreadTest, BatchesComeOutInArrivalOrder) {
  sockaddr_in address{};
  const int sock = BoundLoopbackSocket(address);
  ASSERT_GE(sock, 0);
  constexpr int kDatagrams = 1000;  // many batches, and more than the thread holds at once
  {
    ReceiverThread receiver(sock);
    std::string error;
    ASSERT_TRUE(receiver.Start(error)) << error;
    UdpSocket client;
    std::atomic<int> taken{0};
    std::thread sender([&] { SendNumbered(client, address, kDatagrams, 100, taken); });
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

// The lobby's side of the hand-over, as the loop does it: every 100
// datagrams it switches between reading the socket itself and taking the
// receiver's batches, pausing the receiver and taking what it read before
// reading itself.
TEST(ReceiverThreadTest, HandedOverAndTakenBackMidStreamEachDatagramComesOnceInOrder) {
  sockaddr_in address{};
  const int sock = BoundLoopbackSocket(address);
  ASSERT_GE(sock, 0);
  constexpr int kDatagrams = 2000;
  {
    ReceiverThread receiver(sock);
    receiver.Pause();  // starts parked, as in "auto"
    std::string error;
    ASSERT_TRUE(receiver.Start(error)) << error;
    UdpSocket client;
    std::atomic<int> taken{0};
    std::thread sender([&] { SendNumbered(client, address, kDatagrams, 50, taken); });
    auto own = std::make_unique<ReceiveBatch>();
    int next = 0;
    int wrong = 0;
    int switches = 0;
    bool threads = false;
    bool taking_back = false;
    const auto take_all = [&](ReceiveBatch& batch) {
      ReceivedDatagram datagram;
      while (TakeDatagram(batch, datagram)) {
        if (datagram.size != 2 || (datagram.data[0] | (datagram.data[1] << 8)) != next) ++wrong;
        ++next;
      }
      taken.store(next);
    };
    for (int turns = 0; next < kDatagrams && turns < 20000; ++turns) {
      const bool want = (next / 100) % 2 == 1;
      if (want && !threads) {
        receiver.Resume();
        threads = true;
        taking_back = false;
        ++switches;
      } else if (!want && threads && !taking_back) {
        receiver.Pause();
        taking_back = true;
      }
      if (threads) {
        ReceiveBatch* batch = nullptr;
        if (taking_back && receiver.Parked()) {
          batch = receiver.Take(milliseconds(0));
          if (batch == nullptr) {
            threads = false;
            taking_back = false;
            ++switches;
            continue;
          }
        } else {
          batch = receiver.Take(milliseconds(1));
        }
        if (batch == nullptr) continue;
        take_all(*batch);
        receiver.GiveBack(batch);
        continue;
      }
      pollfd ready{sock, POLLIN, 0};
      if (::poll(&ready, 1, 1) == 1 && ReceiveDatagrams(sock, *own) > 0) take_all(*own);
    }
    sender.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(next, kDatagrams);
    EXPECT_GE(switches, 10);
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
      UdpSink sink(sock, sent, list);
      sink.Send(LoopbackAddress(0), Bytes{9});  // refused by the kernel; the rest still go
      sink.Send(LoopbackAddress(big.local_port()), Bytes(60000, 7));
      for (int i = 0; i < kDatagrams; ++i) {
        sink.Send(LoopbackAddress(peers[static_cast<std::size_t>(i % 3)]->local_port()),
                  Bytes{static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
        if (i % 250 == 0) sink.Flush();  // turns of different sizes
        // The sink sending itself for a while, then handing over again,
        // the threads' queues still full when it takes over.
        if (i % 700 == 0) sink.UseSenders(false);
        if (i % 700 == 350) sink.UseSenders(true);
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
