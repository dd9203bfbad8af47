// The batch of received datagrams and the intake's share of a turn: a batch
// taken from a real socket on loopback keeps every datagram whole around an
// empty one, and one turn's intake stops after its time (the loop's clock
// set by hand), leaving the rest of the batch, in order, to the next turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/intake.h"
#include "main/receive_batch.h"
#include "support/loop_harness.h"
#include "support/udp.h"

namespace krv::test {
namespace {

TEST(ReceiveBatch, AnEmptyDatagramAmongOthersLeavesThemWhole) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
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
    return peer == nullptr ? -1 : peer->place.heard_at;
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
}

}  // namespace
}  // namespace krv::test
