// The lobby's published figures in process: after every step of two
// clients' sessions (a login, a second login that takes the first one's
// client id, a reconnect, a drop from a room, a Disconnect, grace expiry)
// the gauges equal what a walk over the peer table and the rooms finds,
// the room counts at most a second late.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lobby/rpc_args.h"
#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

// The peer counts at once; the rooms only when they were counted again.
void ExpectFiguresMatchAWalk(const LoopHarness& loop, const std::string& step, bool rooms_too) {
  SCOPED_TRACE(step);
  const ServerCtx& ctx = loop.ctx;
  std::uint64_t established = 0;
  std::uint64_t logged_in = 0;
  for (const auto& [key, peer] : ctx.peers.by_key) {
    established += peer.established ? 1 : 0;
    logged_in += peer.client_id >= 0 ? 1 : 0;
  }
  std::array<std::uint64_t, kRoomPhaseCount> rooms{};
  std::uint64_t rejoin_seats = 0;
  for (const Room& room : ctx.rooms) {
    ++rooms[static_cast<std::size_t>(room.phase)];
    for (const RoomClient& seat : room.clients) rejoin_seats += seat.connected ? 0 : 1;
  }
  EXPECT_EQ(Load(ctx.metrics.peers), ctx.peers.by_key.size());
  EXPECT_EQ(Load(ctx.metrics.established_peers), established);
  EXPECT_EQ(Load(ctx.metrics.logged_in_clients), logged_in);
  if (!rooms_too) return;
  for (std::size_t phase = 0; phase < kRoomPhaseCount; ++phase) {
    EXPECT_EQ(Load(ctx.metrics.rooms_by_phase[phase]), rooms[phase]) << "phase " << phase;
  }
  EXPECT_EQ(Load(ctx.metrics.rejoin_seats), rejoin_seats);
}

TEST(LobbyFigures, GaugesMatchTheTableAndTheRoomsThroughTwoSessions) {
  LoopHarness loop;
  loop.ctx.match_size = 1;
  loop.ctx.selection_timeout = 30;
  loop.ctx.rejoin_grace = 5;
  ScriptedClient& a = loop.AddClient(41001);
  ScriptedClient& b = loop.AddClient(41002);
  // A turn, then a second later another, so the rooms are counted again.
  const auto settle = [&loop](const std::string& step) {
    loop.Turn();
    ExpectFiguresMatchAWalk(loop, step + ", next turn", false);
    loop.Turn(1.0);
    ExpectFiguresMatchAWalk(loop, step + ", a second later", true);
  };

  settle("nothing yet");
  a.Connect(1);
  settle("a connected");
  a.Establish();
  a.AckAll();
  settle("a established");
  a.SendRpc("ClientLogin", LoginArgs(7));
  a.AckAll();
  settle("a logged in");
  EXPECT_EQ(Load(loop.ctx.metrics.logged_in_clients), 1u);

  a.SendRpc("JPR", MakeInt32Args(2));
  a.AckAll();
  settle("a in selection");
  EXPECT_EQ(Load(loop.ctx.metrics.rooms_by_phase[1]), 1u);

  // The same user from another address takes the client id; the first
  // peer loses its session and its seat waits for a rejoin.
  b.Connect(2);
  b.Establish();
  b.AckAll();
  b.SendRpc("ClientLogin", LoginArgs(7));
  b.AckAll();
  settle("b took a's login");
  EXPECT_EQ(Load(loop.ctx.metrics.established_peers), 1u);

  a.Connect(3);
  a.Establish();
  a.AckAll();
  settle("a reconnected");
  EXPECT_EQ(Load(loop.ctx.metrics.established_peers), 2u);

  loop.Receive(b.addr(), MakeSystemMsg(kSysDisconnect, {}));
  settle("b disconnected");
  EXPECT_EQ(Load(loop.ctx.metrics.rejoin_seats), 1u);

  loop.Turn(5.0);
  settle("the grace ran out");
  EXPECT_EQ(Load(loop.ctx.metrics.rejoin_seats), 0u);
  EXPECT_EQ(Load(loop.ctx.metrics.peers), 1u);
}

}  // namespace
}  // namespace krv::test
