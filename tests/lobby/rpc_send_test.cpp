// Outbound RPCs: numbering, the pending entry and first transmission of
// SendRpc, and the choice of peers for a room broadcast. Peers are real
// loopback sockets so that what was sent can be read back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "main/server_ctx.h"
#include "support/udp.h"

namespace krv {
namespace {

using std::chrono::milliseconds;

class RpcSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ctx_.sock, 0);
  }
  void TearDown() override {
    if (ctx_.sock >= 0) ::close(ctx_.sock);
  }

  // A peer in the table whose address is a fresh socket of the test.
  Peer& AddPeer(std::int32_t client_id, bool established, test::UdpSocket*& socket_out) {
    sockets_.push_back(std::make_unique<test::UdpSocket>());
    socket_out = sockets_.back().get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(socket_out->local_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Peer& peer = ctx_.peers[PeerKey(addr)];
    peer.addr = addr;
    peer.client_id = client_id;
    peer.established = established;
    return peer;
  }

  static int CountDatagrams(const test::UdpSocket& socket) {
    int n = 0;
    while (socket.Receive(milliseconds(n == 0 ? 200 : 20))) ++n;
    return n;
  }

  ServerCtx ctx_;
  std::vector<std::unique_ptr<test::UdpSocket>> sockets_;
};

TEST_F(RpcSend, NumbersQueuesAndSendsEachRpc) {
  test::UdpSocket* socket = nullptr;
  Peer& peer = AddPeer(-1, false, socket);  // sent to even before it is established
  const Bytes args{0x07, '1', '.', '0', '.', '6', '.', '3'};
  const double before = NowSecs();
  ::testing::internal::CaptureStderr();
  SendRpc(ctx_, peer, "VersionCheck", args);
  peer.client_id = 4;
  SendRpc(ctx_, peer, "PartySize", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[krvserv] -> RPC VersionCheck client=-1 ch=17 seq=1 pending=1\n"
            "[krvserv] -> RPC PartySize client=4 ch=17 seq=2 pending=2\n");

  ASSERT_EQ(peer.pending.size(), 2u);
  const ReliableMessage& first = peer.pending[0];
  EXPECT_EQ(first.channel, 17);
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.attempts, 1);
  EXPECT_GE(first.last_sent, before);
  EXPECT_LE(first.last_sent, NowSecs());
  EXPECT_EQ(first.bytes, MakeDataMsg(1, 17, 1, MakeRpc("VersionCheck", args)));
  EXPECT_EQ(peer.pending[1].seq, 2);
  EXPECT_EQ(peer.next_send_seq, 3);

  const auto got = socket->Receive(milliseconds(1000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first.bytes);
  EXPECT_EQ(socket->Receive(milliseconds(1000)), peer.pending[1].bytes);
}

TEST_F(RpcSend, SequenceNumbersWrap) {
  test::UdpSocket* socket = nullptr;
  Peer& peer = AddPeer(1, true, socket);
  peer.next_send_seq = 65535;
  ::testing::internal::CaptureStderr();
  SendRpc(ctx_, peer, "A", {});
  SendRpc(ctx_, peer, "B", {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(peer.pending.size(), 2u);
  EXPECT_EQ(peer.pending[0].seq, 65535);
  EXPECT_EQ(peer.pending[1].seq, 0);
  EXPECT_EQ(peer.next_send_seq, 1);
}

TEST_F(RpcSend, RoomBroadcastReachesEstablishedHumansOnly) {
  test::UdpSocket* connected = nullptr;
  test::UdpSocket* unconfirmed = nullptr;
  test::UdpSocket* stranger = nullptr;
  AddPeer(1, true, connected);
  AddPeer(2, false, unconfirmed);  // has not sent ConnectionEstablished
  AddPeer(-1, true, stranger);     // established, not logged in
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
  EXPECT_EQ(CountDatagrams(*connected), 1);
  EXPECT_EQ(CountDatagrams(*unconfirmed), 0);
  EXPECT_EQ(CountDatagrams(*stranger), 0);
}

TEST_F(RpcSend, RoomBroadcastPicksTheFirstPeerOfAClientInKeyOrder) {
  test::UdpSocket* a = nullptr;
  test::UdpSocket* b = nullptr;
  Peer& peer_a = AddPeer(7, true, a);
  Peer& peer_b = AddPeer(7, true, b);
  Room room;
  room.clients.resize(1);
  room.clients[0].client_id = 7;
  const bool a_first = ctx_.peers.begin()->second.addr.sin_port == peer_a.addr.sin_port;

  ::testing::internal::CaptureStderr();
  SendRpcToRoomClients(ctx_, room, "ATPR", {});
  SendRpcToRoomClients(ctx_, room, "ATPR", {});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountDatagrams(*a), a_first ? 2 : 0);
  EXPECT_EQ(CountDatagrams(*b), a_first ? 0 : 2);
  EXPECT_EQ((a_first ? peer_a : peer_b).pending.size(), 2u);
  EXPECT_TRUE((a_first ? peer_b : peer_a).pending.empty());
}

}  // namespace
}  // namespace krv
