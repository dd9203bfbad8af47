// Login bookkeeping on a context built in the test: which uid keeps which
// client id when one peer logs in under several uids.
#include <gtest/gtest.h>

#include <limits>

#include "lobby_harness.h"

namespace krv::test {
namespace {

using SessionInProcess = RoomHarness;

void LogIn(ServerCtx& ctx, Peer& peer, std::int64_t uid) {
  Bytes args;
  AppendI64(args, uid);
  AppendString(args, "");
  AppendI64(args, 0);
  AppendI32(args, 0);
  AppendI32(args, 0);
  R reader(args.data(), args.size());
  HandleClientLogin(ctx, peer, reader);
}

TEST_F(SessionInProcess, AnotherUidOnTheSamePeerDropsTheSeatlessMapping) {
  LobbyPeer& p = ConnectAnonymous();
  for (std::int64_t uid = 1; uid <= 50; ++uid) LogIn(ctx_, PeerOf(p), uid);
  EXPECT_EQ(PeerOf(p).client_id, 50);
  EXPECT_EQ(PeerOf(p).user_id, 50);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{50, 50}}));

  // A uid that comes back starts afresh either way.
  LogIn(ctx_, PeerOf(p), 7);
  EXPECT_EQ(PeerOf(p).client_id, 51);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{7, 51}}));
}

// A peer that logs in under another uid has left its seat as surely as a
// peer that dropped: while queuing the seat goes at once, so a later login
// of the first uid starts afresh, and the peer keeps its new login.
TEST_F(SessionInProcess, ASeatLeftByALoginUnderAnotherUidGoesWhileQueuing) {
  LobbyPeer& p = ConnectAnonymous();
  LogIn(ctx_, PeerOf(p), 10);
  HandleQueueRequest(ctx_, PeerOf(p), 1, 0.0);
  LogIn(ctx_, PeerOf(p), 20);
  EXPECT_EQ(PeerOf(p).client_id, 2);
  EXPECT_TRUE(ctx_.rooms.empty());
  EXPECT_EQ(ctx_.client_room.count(1), 0u);
  EXPECT_EQ(ctx_.user_client, (std::map<std::int64_t, int>{{20, 2}}));

  LobbyPeer& q = ConnectAnonymous();
  LogIn(ctx_, PeerOf(q), 10);
  EXPECT_EQ(PeerOf(q).client_id, 3);
  EXPECT_TRUE(PeerOf(p).established);
  EXPECT_EQ(PeerOf(p).client_id, 2);
}

// After the queue the seat waits out its grace like a dropped player's: the
// others are told the player left, and the first uid logging in again within
// the grace still gets the seat back.
TEST_F(SessionInProcess, ASeatLeftByALoginUnderAnotherUidWaitsOutItsGrace) {
  LobbyPeer& stays = Connect(1, 100);
  LobbyPeer& p = Connect(2, 200);
  const std::int32_t room_id = NewRoom(RoomPhase::Selection, {1, 2}, 0);
  ctx_.next_client_id = 3;
  TakeAll();
  LogIn(ctx_, PeerOf(p), 300);
  EXPECT_EQ(PeerOf(p).client_id, 3);
  EXPECT_FALSE(SeatOf(room_id, 2).connected);
  EXPECT_EQ(Take(stays), (std::vector<Rpc>{{"RemovePlayer", I32(2)}}));

  LobbyPeer& back = ConnectAnonymous();
  LogIn(ctx_, PeerOf(back), 200);
  EXPECT_EQ(PeerOf(back).client_id, 2);
}

// Room ids never wrap (rooms stay sorted by id): once the largest is
// reached, no room is opened and everything else goes on. Client and bot
// ids wrap back to their first values instead.
TEST_F(SessionInProcess, RoomIdsRunOutWhileClientAndBotIdsWrap) {
  constexpr int kLast = std::numeric_limits<int>::max();
  LobbyPeer& p = ConnectAnonymous();
  ctx_.next_client_id = kLast;
  LogIn(ctx_, PeerOf(p), 1);
  EXPECT_EQ(PeerOf(p).client_id, kLast);
  EXPECT_EQ(Names(Take(p)),
            (std::vector<std::string>{"PartySize", "MinSoloLvl", "MaintStatusUpdt"}));
  EXPECT_EQ(ctx_.next_client_id, 1);

  ctx_.next_room_id = kLast;
  HandleQueueRequest(ctx_, PeerOf(p), 1, 0.0);
  EXPECT_TRUE(ctx_.rooms.empty());
  EXPECT_TRUE(Take(p).empty());

  ctx_.next_room_id = 1;
  ctx_.next_bot_id = kLast;
  HandleQueueRequest(ctx_, PeerOf(p), 1, 0.0);
  ASSERT_EQ(ctx_.rooms.size(), 1u);
  AddBotToRoom(ctx_, ctx_.rooms[0]);
  AddBotToRoom(ctx_, ctx_.rooms[0]);
  ASSERT_EQ(ctx_.rooms[0].bots.size(), 2u);
  // The largest id is the peer's client id: the bots wrap past it.
  EXPECT_EQ(ctx_.rooms[0].bots[0].bot_id, 1000);
  EXPECT_EQ(ctx_.rooms[0].bots[1].bot_id, 1001);
  // A seated uid still logs in again without a new id.
  LogIn(ctx_, PeerOf(p), 1);
  EXPECT_EQ(PeerOf(p).client_id, kLast);
}

}  // namespace
}  // namespace krv::test
