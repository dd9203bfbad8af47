// The caps on what peers may have held for their gaps: a client that sends
// far ahead on every reliable channel and never fills a gap cannot make the
// server keep more than 256 KiB of it, while a whole window of ordinary
// messages is still held and released as usual; peers sharing a pool keep
// no more than its limit together.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "log/log_budget.h"
#include "transport/transport.h"

namespace krv {
namespace {

std::vector<std::uint16_t> Offer(ReliableState& peer, std::uint8_t channel, std::uint16_t seq,
                                 std::size_t len) {
  const Bytes payload(len, static_cast<std::uint8_t>(seq));
  std::vector<std::uint16_t> released;
  for (const ReceivedMessage& m :
       AcceptReliableMessage(peer, channel, seq, payload.data(), payload.size())) {
    // Each payload is filled with its own sequence number.
    EXPECT_EQ(m.payload, Bytes(m.payload.size(), static_cast<std::uint8_t>(m.seq)));
    EXPECT_FALSE(m.payload.empty());
    released.push_back(m.seq);
  }
  return released;
}

TEST(HeldBudget, FullSizeMessagesBeyondTheCapAreDropped) {
  HeldPool pool;
  ReliableState peer;
  peer.pool = &pool;
  constexpr std::size_t kBig = 60000;  // four fit in 256 KiB, a fifth does not
  for (std::uint16_t seq = 2; seq <= 5; ++seq) EXPECT_TRUE(Offer(peer, 16, seq, kBig).empty());
  ResetLogBudgets();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Offer(peer, 16, 6, kBig).empty());
  EXPECT_TRUE(Offer(peer, 31, 2, kBig).empty());
  // The second within the minute is counted, not written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] RPC confiável descartado: ch=16 seq=6 len=60000 retidos=240000\n");
  EXPECT_EQ(pool.refused_peer_share, 2u);
  EXPECT_EQ(pool.refused_all_peers, 0u);
  // The gap filled, the held messages leave and make room again; the
  // dropped one is a gap of its own.
  EXPECT_EQ(Offer(peer, 16, 1, 10), (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(Offer(peer, 31, 2, kBig).empty());
  EXPECT_EQ(Offer(peer, 31, 1, 10), (std::vector<std::uint16_t>{1, 2}));
}

TEST(HeldBudget, AWholeWindowOfOrdinaryMessagesIsHeldOnSeveralChannels) {
  ReliableState peer;
  ::testing::internal::CaptureStderr();
  for (std::uint8_t channel = 16; channel < 20; ++channel) {
    for (std::uint16_t seq = 2; seq <= 65; ++seq) Offer(peer, channel, seq, 1000);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::vector<std::uint16_t> all(65);
  for (std::uint16_t i = 0; i < 65; ++i) all[i] = static_cast<std::uint16_t>(i + 1);
  for (std::uint8_t channel = 16; channel < 20; ++channel) {
    EXPECT_EQ(Offer(peer, channel, 1, 1000), all) << int{channel};
  }
}

// Peers sharing a pool hold no more than its limit together: past it, an
// early message is dropped as one outside the window, and what a peer
// releases or forgets is given back.
TEST(HeldBudget, PeersSharingAPoolStayWithinItsLimit) {
  HeldPool pool;
  pool.limit = 25000;
  ReliableState a, b;
  a.pool = &pool;
  b.pool = &pool;
  EXPECT_TRUE(Offer(a, 20, 2, 10000).empty());
  EXPECT_TRUE(Offer(b, 20, 2, 10000).empty());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Offer(b, 20, 3, 10000).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] RPC confiável ignorado: ch=20 seq=3 expected=1 distance=2\n");
  EXPECT_EQ(pool.refused_all_peers, 1u);
  EXPECT_EQ(pool.refused_peer_share, 0u);
  EXPECT_EQ(pool.bytes, 20000u);
  EXPECT_EQ(Offer(a, 20, 1, 10), (std::vector<std::uint16_t>{1, 2}));  // gives back 10000
  EXPECT_EQ(pool.bytes, 10000u);
  EXPECT_TRUE(Offer(b, 20, 3, 10000).empty());
  EXPECT_EQ(pool.bytes, 20000u);
  ResetTransport(b);
  EXPECT_EQ(pool.bytes, 0u);
  EXPECT_EQ(b.held_bytes, 0u);
}

}  // namespace
}  // namespace krv
