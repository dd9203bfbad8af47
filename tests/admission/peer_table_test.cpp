// Erasing peers from the table in every standing: the counts, the client
// index and the standings' orders forget them, so that nothing the table
// hands out later names an erased peer, and the address can come back as a
// newcomer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "admission/peer_table.h"
#include "support/recorder_sink.h"

namespace krv {
namespace {

struct Standing {
  bool connected;
  bool established;
  std::int32_t client_id;
};

TEST(PeerTable, ErasedPeersLeaveNoTraceInCountsIndexesOrSchedules) {
  const std::vector<Standing> standings = {
      {false, false, -1},  // a stray
      {true, false, -1},   // its Connect answered
      {true, true, -1},    // established without a login
      {true, true, 7},     // logged in
      {false, true, 7},    // a second entry holding the same client id
      {false, false, 8},   // logged in without ever being established
  };
  PeerTable table;
  std::vector<Peer*> peers;
  double now = 1;
  for (std::size_t i = 0; i < standings.size(); ++i) {
    Peer* peer = FindOrAddPeer(table, test::LoopbackAddress(static_cast<std::uint16_t>(9000 + i)),
                               now);
    ASSERT_NE(peer, nullptr);
    SetPeerConnected(table, *peer, standings[i].connected);
    SetPeerEstablished(table, *peer, standings[i].established);
    SetPeerClientId(table, *peer, standings[i].client_id);
    NoteReliableSend(table, *peer, now);
    peers.push_back(peer);
  }
  ASSERT_EQ(table.established_count, 3u);
  ASSERT_EQ(table.client_id_count, 3u);
  ASSERT_EQ(PeersWithClientId(table, 7).size(), 2u);
  ASSERT_EQ(PeersWithTransmissionDue(table, now + 10).size(), standings.size());

  // Erased in an order that takes entries from the middle of every list.
  for (const std::size_t i : {3u, 0u, 5u, 1u, 4u, 2u}) {
    SCOPED_TRACE(i);
    ErasePeer(table, *peers[i]);
    EXPECT_EQ(FindPeer(table, test::LoopbackAddress(static_cast<std::uint16_t>(9000 + i))),
              nullptr);
  }
  EXPECT_EQ(PeerCount(table), 0u);
  EXPECT_EQ(table.established_count, 0u);
  EXPECT_EQ(table.client_id_count, 0u);
  EXPECT_TRUE(table.by_client.empty());
  EXPECT_EQ(FindEstablishedPeer(table, 7), nullptr);
  EXPECT_TRUE(table.retransmit_schedule.empty());
  EXPECT_TRUE(table.standings.addresses.empty());
  EXPECT_TRUE(table.standings.login_addresses.empty());
  EXPECT_TRUE(table.standings.login_address_sizes.empty());
  now += 1000;  // past every timeout
  EXPECT_EQ(PeerPastSilence(table, now), nullptr);
  EXPECT_EQ(PeerPastLoginAge(table, now), nullptr);
  EXPECT_EQ(RemoveIdlePeers(table, now), 0u);

  // The same address comes back as a newcomer, a stray filed afresh.
  Peer* again = FindOrAddPeer(table, test::LoopbackAddress(9003), now);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->client_id, -1);
  EXPECT_FALSE(again->established);
  EXPECT_EQ(StandingOf(*again), PeerStanding::kUnestablished);
  EXPECT_EQ(PeerFiledAt(*again), now);
  ASSERT_NE(PeerKeyOf(*again), nullptr);
  EXPECT_EQ(*PeerKeyOf(*again), "127.0.0.1:9003");
  EXPECT_EQ(RemoveIdlePeers(table, now + table.idle_seconds), 1u);
  EXPECT_EQ(table.idle_removed, 1u);
}

}  // namespace
}  // namespace krv
