// What one turn of the loop looks at, in process with a recording sink and
// a hand-set clock: a table full of idle established peers costs the
// reliable service nothing, the peers with a transmission due are serviced
// in key order whatever order their messages went out in, a drop does not
// start the walk over, so that every due peer is serviced once, and a mass
// timeout is spread over turns that each handle a bounded number of peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/peer_table.h"
#include "main/intake.h"
#include "support/loop_harness.h"

namespace krv::test {
namespace {

constexpr int kIdlePeers = 2000;

// Idle peers: connected, established, greeted, every message acknowledged.
void AddIdlePeers(LoopHarness& loop) {
  // All of them on one address, none logged in: beyond a public server's
  // caps.
  loop.ctx.peers.per_address = kIdlePeers;
  loop.ctx.peers.per_subnet = 2 * kIdlePeers;
  for (int i = 0; i < kIdlePeers; ++i) {
    ScriptedClient& idle = loop.AddClient(static_cast<std::uint16_t>(1000 + i), 9);
    idle.Connect(i + 1);
    idle.Establish();
    idle.AckAll();
  }
}

TEST(ReliableServiceCost, OnlyPeersWithATransmissionDueAreServicedInKeyOrder) {
  LoopHarness loop;
  loop.now = 10.0;
  AddIdlePeers(loop);
  // Greeted in the order c, a, b and never acknowledging; the keys sort a, b, c.
  ScriptedClient& a = loop.AddClient(41001);
  ScriptedClient& b = loop.AddClient(41002);
  ScriptedClient& c = loop.AddClient(41003);
  for (ScriptedClient* client : {&c, &a, &b}) {
    client->Connect(7);
    client->Establish();
    loop.now += 0.01;
  }
  EXPECT_EQ(loop.ctx.peers.retransmit_schedule.size(), 3u);
  loop.sink.Clear();

  loop.now = 10.49;
  loop.Turn(0);
  EXPECT_TRUE(loop.sink.sent().empty());  // nothing due yet
  loop.now = 10.515;  // c's and a's greetings are due, b's not yet
  ::testing::internal::CaptureStderr();
  loop.Turn(0);
  loop.now = 10.55;  // now b's
  loop.Turn(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n"
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=2\n");
  const std::vector<SentDatagram>& sent = loop.sink.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(SameAddress(sent[0].to, a.addr()));
  EXPECT_TRUE(SameAddress(sent[1].to, c.addr()));
  EXPECT_TRUE(SameAddress(sent[2].to, b.addr()));

  // A peer that has everything acknowledged leaves the schedule.
  a.AckAll();
  EXPECT_EQ(loop.ctx.peers.retransmit_schedule.size(), 2u);
  loop.sink.Clear();
  loop.now = 11.1;
  loop.Turn(0);
  ASSERT_EQ(loop.sink.sent().size(), 2u);
  EXPECT_TRUE(SameAddress(loop.sink.sent()[0].to, b.addr()));
  EXPECT_TRUE(SameAddress(loop.sink.sent()[1].to, c.addr()));
  EXPECT_EQ(loop.ctx.peers.retransmit_schedule.size(), 2u);
}

// x and z were greeted at 10.0 and time out in the turn at 14.0; y, greeted
// at 11.0, has its seventh transmission due in that same turn. The walk
// meets x, drops it, goes on to y (serviced once), then z.
TEST(ReliableServiceCost, TwoDropsInOneTurnAndThePeerBetweenThemServicedOnce) {
  LoopHarness loop;
  loop.now = 10.0;
  AddIdlePeers(loop);
  ScriptedClient& x = loop.AddClient(42001);
  ScriptedClient& y = loop.AddClient(42002);
  ScriptedClient& z = loop.AddClient(42003);
  x.Connect(11);
  y.Connect(22);
  z.Connect(33);
  // Enough sent before that every copy goes: the budget is not what this
  // tests.
  for (ScriptedClient* c : {&x, &y, &z}) {
    FindPeer(loop.ctx.peers, c->addr())->reliable.budget.bytes_received += 100000;
  }
  z.Establish();
  x.Establish();
  std::string last_turn;
  for (int turn = 1; turn <= 80; ++turn) {
    loop.now = 10.0 + 0.05 * turn;
    if (turn == 20) y.Establish();
    ::testing::internal::CaptureStderr();
    loop.Turn(0);
    last_turn = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(last_turn,
            "[krvserv] timeout confiável: ch=17 seq=1 attempts=8\n"
            "[krvserv] drop peer client=-1 peerNum=11: Reliable message timeout\n"
            "[krvserv] retransmitindo RPC: ch=17 seq=1 attempt=7\n"
            "[krvserv] timeout confiável: ch=17 seq=1 attempts=8\n"
            "[krvserv] drop peer client=-1 peerNum=33: Reliable message timeout\n");
  EXPECT_EQ(FindPeer(loop.ctx.peers, x.addr()), nullptr);
  EXPECT_EQ(FindPeer(loop.ctx.peers, z.addr()), nullptr);
  ASSERT_NE(FindPeer(loop.ctx.peers, y.addr()), nullptr);
  EXPECT_EQ(PeerCount(loop.ctx.peers), static_cast<std::size_t>(kIdlePeers) + 1);
  // The schedule holds y alone: the dropped peers left it with the table.
  ASSERT_EQ(loop.ctx.peers.retransmit_schedule.size(), 1u);
  EXPECT_EQ(loop.ctx.peers.retransmit_schedule.begin()->second,
            FindPeer(loop.ctx.peers, y.addr()));
}

// Forged handshakes that never acknowledge their greeting all time out at
// once: no turn drops more than its share, every turn comes back to the
// intake (where a player's ping is answered), and all of them are gone in
// the few turns their number calls for.
TEST(ReliableServiceCost, AMassTimeoutIsSpreadOverBoundedTurns) {
  constexpr int kForged = 5000;
  LoopHarness loop;
  loop.now = 10.0;
  ScriptedClient& player = loop.AddClient(40000, 7);
  player.Connect(1);
  player.Establish();
  player.AckAll();
  for (int i = 0; i < kForged; ++i) {
    ScriptedClient& forged = loop.AddClient(static_cast<std::uint16_t>(1000 + i), 9);
    forged.Connect(i + 1);
    forged.Establish();
  }
  ASSERT_EQ(PeerCount(loop.ctx.peers), static_cast<std::size_t>(kForged) + 1);
  const Bytes ping = MakeSystemMsg(kSysPing, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto dropped = [&] {
    std::uint64_t total = 0;
    for (const auto& count : loop.ctx.metrics.peers_dropped.counts) total += count.load();
    return total;
  };
  int turns_dropping = 0;
  for (int turn = 0; turn < 1200 && dropped() < kForged; ++turn) {
    const std::uint64_t before = dropped();
    ::testing::internal::CaptureStderr();
    loop.Turn(0.05);
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t in_turn = dropped() - before;
    EXPECT_LE(in_turn, kTimerWorkPerTurn);
    if (in_turn > 0) ++turns_dropping;
    loop.sink.Clear();
    loop.Receive(player.addr(), ping);
    ASSERT_FALSE(loop.sink.sent().empty()) << "turn " << turn;
    EXPECT_EQ(loop.sink.sent().back().bytes, MakeSystemMsg(kSysPong, {1, 2, 3, 4, 5, 6, 7, 8}));
  }
  EXPECT_EQ(dropped(), static_cast<std::uint64_t>(kForged));
  EXPECT_GE(turns_dropping, (kForged + static_cast<int>(kTimerWorkPerTurn) - 1) /
                                static_cast<int>(kTimerWorkPerTurn));
  EXPECT_EQ(PeerCount(loop.ctx.peers), 1u);
  EXPECT_TRUE(loop.ctx.peers.retransmit_schedule.empty());
}

}  // namespace
}  // namespace krv::test
