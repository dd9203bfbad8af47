// What one turn of the loop looks at, in process with a recording sink and
// a hand-set clock: a table full of idle established peers costs the
// reliable service nothing, the peers with a transmission due are serviced
// in key order whatever order their messages went out in, and a drop starts
// the walk over what is due, so that every due peer is serviced once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby/peer_table.h"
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
// meets x, drops it, starts over and meets y (serviced once), then z.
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

}  // namespace
}  // namespace krv::test
