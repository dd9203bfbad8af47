// Outbound RPCs: numbering, the pending entry and first transmission of
// SendRpc, and the choice of peers for a room broadcast, with a recording
// sink and a hand-set clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/server_ctx.h"
#include "log/log_budget.h"
#include "support/recorder_sink.h"

namespace krv {
namespace {

using test::LoopbackAddress;

class RpcSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogBudgets();  // the detail lines compared below are not another test's to spend
    ctx_.sink = &sink_;
    ctx_.now = 25.5;
  }

  Peer& AddPeer(std::uint16_t port, std::int32_t client_id, bool established) {
    Peer* peer = FindOrAddPeer(ctx_.peers, LoopbackAddress(port), ctx_.now);
    EXPECT_NE(peer, nullptr);
    SetPeerClientId(ctx_.peers, *peer, client_id);
    SetPeerEstablished(ctx_.peers, *peer, established);
    NoteDatagram(peer->reliable, 100000);  // the byte budget is not what this tests
    return *peer;
  }

  test::RecorderSink sink_;
  ServerCtx ctx_;
};

// The peer is due when its oldest message is: a second send 0.3 s after
// the first must not move it to 10.8.
TEST_F(RpcSend, ASecondSendDoesNotPostponeThePeersDueTime) {
  Peer& peer = AddPeer(5001, 1, true);
  ::testing::internal::CaptureStderr();
  ctx_.now = 10.0;
  SendRpc(ctx_, peer, "A", {});
  ctx_.now = 10.3;
  SendRpc(ctx_, peer, "B", {});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(PeersWithTransmissionDue(ctx_.peers, 10.49).empty());
  EXPECT_EQ(PeersWithTransmissionDue(ctx_.peers, 10.5), std::vector<Peer*>{&peer});
}

TEST_F(RpcSend, NumbersQueuesAndSendsEachRpc) {
  Peer& peer = AddPeer(5000, -1, false);  // sent to even before it is established
  const Bytes args{0x07, '1', '.', '0', '.', '6', '.', '3'};
  ::testing::internal::CaptureStderr();
  SendRpc(ctx_, peer, "VersionCheck", args);
  SetPeerClientId(ctx_.peers, peer, 4);
  SendRpc(ctx_, peer, "PartySize", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] -> RPC VersionCheck client=-1 ch=17 seq=1 pending=1\n"
            "[krvserv] -> RPC PartySize client=4 ch=17 seq=2 pending=2\n");

  const std::vector<ReliableMessage> pending(peer.reliable.pending.begin(),
                                             peer.reliable.pending.end());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].channel, 17);
  EXPECT_EQ(pending[0].seq, 1);
  EXPECT_EQ(pending[0].attempts, 1);
  EXPECT_EQ(pending[0].last_sent, 25.5);
  EXPECT_EQ(pending[0].bytes, MakeDataMsg(1, 17, 1, MakeRpc("VersionCheck", args)));
  EXPECT_EQ(pending[1].seq, 2);
  EXPECT_EQ(peer.reliable.next_send_seq, 3);
  EXPECT_EQ(sink_.To(peer.addr), (std::vector<Bytes>{pending[0].bytes, pending[1].bytes}));
}

TEST_F(RpcSend, SequenceNumbersWrap) {
  Peer& peer = AddPeer(5000, 1, true);
  peer.reliable.next_send_seq = 65535;
  ::testing::internal::CaptureStderr();
  SendRpc(ctx_, peer, "A", {});
  SendRpc(ctx_, peer, "B", {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(peer.reliable.pending.size(), 2u);
  EXPECT_EQ(peer.reliable.pending.front().seq, 65535);
  EXPECT_EQ(peer.reliable.pending.back().seq, 0);
  EXPECT_EQ(peer.reliable.next_send_seq, 1);
}

TEST_F(RpcSend, RoomBroadcastReachesEstablishedHumansOnly) {
  const Peer& connected = AddPeer(5001, 1, true);
  AddPeer(5002, 2, false);  // has not sent ConnectionEstablished
  AddPeer(5003, -1, true);  // established, not logged in
  Room room;
  room.clients.resize(3);
  room.clients[0].client_id = 2;
  room.clients[1].client_id = 1;
  room.clients[2].client_id = -1;
  room.bots.resize(2);
  room.bots[0].bot_id = 1000;
  room.bots[1].bot_id = 1001;

  ::testing::internal::CaptureStderr();
  SendRpcToRoomClients(ctx_, room, "UpdateQueue", {1, 2});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] -> RPC UpdateQueue client=1 ch=17 seq=1 pending=1\n");
  ASSERT_EQ(sink_.sent().size(), 1u);
  EXPECT_TRUE(test::SameAddress(sink_.sent()[0].to, connected.addr));
}

// The peer of a client is the first established one in the order of the key
// text, which is not the order of the port numbers: "127.0.0.1:10" comes
// before "127.0.0.1:9".
TEST_F(RpcSend, RoomBroadcastPicksTheFirstEstablishedPeerOfAClientInKeyOrder) {
  Peer& nine = AddPeer(9, 7, true);
  Peer& ten = AddPeer(10, 7, true);
  Peer& eleven = AddPeer(11, 7, true);
  Room room;
  room.clients.resize(1);
  room.clients[0].client_id = 7;
  const auto broadcast_goes_to = [&]() -> Peer* {
    sink_.Clear();
    ::testing::internal::CaptureStderr();
    SendRpcToRoomClients(ctx_, room, "ATPR", {});
    (void)::testing::internal::GetCapturedStderr();
    if (sink_.sent().size() != 1) return nullptr;
    for (Peer* p : {&nine, &ten, &eleven}) {
      if (test::SameAddress(sink_.sent()[0].to, p->addr)) return p;
    }
    return nullptr;
  };
  EXPECT_EQ(broadcast_goes_to(), &ten);
  SetPeerEstablished(ctx_.peers, ten, false);
  EXPECT_EQ(broadcast_goes_to(), &eleven);
  SetPeerClientId(ctx_.peers, eleven, 8);
  EXPECT_EQ(broadcast_goes_to(), &nine);
  SetPeerEstablished(ctx_.peers, ten, true);
  EXPECT_EQ(broadcast_goes_to(), &ten);
  ErasePeer(ctx_.peers, ten);
  EXPECT_EQ(broadcast_goes_to(), &nine);
  SetPeerClientId(ctx_.peers, nine, -1);
  EXPECT_EQ(broadcast_goes_to(), nullptr);
  EXPECT_TRUE(sink_.sent().empty());
}

}  // namespace
}  // namespace krv
