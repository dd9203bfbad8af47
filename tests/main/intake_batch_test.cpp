// The batch of received datagrams and the intake's share of a turn: a batch
// taken from a real socket on loopback keeps every datagram whole around an
// empty one, and short and long ones (past a slot's compact part, up to the
// largest) whole and in order; one turn's intake stops after its time (the
// loop's clock set by hand), leaving the rest of the batch, in order, to the
// next turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/intake.h"
#include "main/receive_batch.h"
#include "support/loop_harness.h"
#include "support/udp.h"

namespace krv::test {
namespace {

TEST(ReceiveBatch, AnEmptyDatagramAmongOthersLeavesThemWhole) {
  sockaddr_in addr{};
  const int sock = BoundLoopbackSocket(addr);
  ASSERT_GE(sock, 0);
  UdpSocket sender;
  // On loopback each send is queued at the receiver before it returns, so
  // one receive finds all three.
  for (const std::string text : {"abcde", "", "fghijklmn"}) {
    sender.SendTo(ntohs(addr.sin_port), Bytes(text.begin(), text.end()));
  }
  auto batch = std::make_unique<ReceiveBatch>();
  EXPECT_EQ(ReceiveDatagrams(sock, *batch), 2);
  std::vector<std::string> got;
  ReceivedDatagram datagram;
  while (TakeDatagram(*batch, datagram)) {
    got.emplace_back(reinterpret_cast<const char*>(datagram.data), datagram.size);
    EXPECT_EQ(ntohs(datagram.from.sin_port), sender.local_port());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abcde", "fghijklmn"}));
  ::close(sock);
}

// Datagrams short and long, around the edge of a slot's compact part and
// at the largest UDP size, come out of one batch whole, in order, with
// their source.
TEST(ReceiveBatch, ShortAndLongDatagramsComeOutWholeInOrder) {
  sockaddr_in address{};
  const int sock = BoundLoopbackSocket(address);
  ASSERT_GE(sock, 0);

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
  auto batch = std::make_unique<ReceiveBatch>();
  std::size_t taken = 0;
  // Bounded: the datagrams are on the socket within a few milliseconds.
  for (int tries = 0; taken < sizes.size() && tries < 200; ++tries) {
    if (ReceiveDatagrams(sock, *batch) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ReceivedDatagram datagram;
    while (TakeDatagram(*batch, datagram)) {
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

// A clock that moves on by 1/256 s each time the loop reads it.
double g_clock = 0;
double SteppingClock() { return g_clock += 1.0 / 256; }

TEST(IntakeBatch, ATurnTakesDatagramsForItsShareOfTimeAndLeavesTheRest) {
  LoopHarness loop;
  auto batch = std::make_unique<ReceiveBatch>();
  for (std::size_t i = 0; i < 5; ++i) {
    batch->from[i] = LoopbackAddress(static_cast<std::uint16_t>(1000 + i));
    batch->compact[i * kCompactBytes] = 0;  // one stray byte
    batch->sizes[i] = 1;
    batch->slots[batch->count++] = i;
  }
  const auto heard_at = [&](std::size_t i) -> double {
    const Peer* peer = FindPeer(loop.ctx.peers, batch->from[i]);
    return peer == nullptr ? -1 : PeerHeardAt(*peer);
  };
  // The intake begins at 100 + 1/256; each datagram is taken at the next
  // step, and the second, 2/256 s in, is past the 5 ms of a turn.
  g_clock = 100;
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock), 2u);
  EXPECT_EQ(heard_at(0), 100 + 2.0 / 256);
  EXPECT_EQ(heard_at(1), 100 + 3.0 / 256);
  EXPECT_EQ(heard_at(2), -1);
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock), 2u);
  EXPECT_EQ(heard_at(2), 100 + 5.0 / 256);
  EXPECT_EQ(heard_at(4), -1);
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock), 1u);
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock), 0u);
  EXPECT_EQ(PeerCount(loop.ctx.peers), 5u);
  // A further batch of the same turn counts from the turn's start: with
  // the turn's time spent, it takes one datagram and leaves the rest.
  batch->count = 0;
  batch->next = 0;
  for (std::size_t i = 0; i < 3; ++i) batch->slots[batch->count++] = i;
  const double turn_start = g_clock;
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock, nullptr,
                        turn_start - 0.005),
            1u);
  EXPECT_EQ(IntakeBatch(loop.ctx, loop.server, nullptr, *batch, SteppingClock, nullptr,
                        g_clock),
            2u);
}

}  // namespace
}  // namespace krv::test
