// Lobby lookups on small hand-built contexts: team balance, readiness, the
// room of a client and the peer that stands for a client.
#include <gtest/gtest.h>

#include <vector>

#include "lobby/internal.h"
#include "support/recorder_sink.h"

namespace krv {
namespace {

Room RoomWithTeams(const std::vector<int>& client_teams, const std::vector<int>& bot_teams) {
  Room room;
  int next_id = 1;
  for (int team : client_teams) {
    RoomClient seat;
    seat.client_id = next_id++;
    seat.team = team;
    room.clients.push_back(seat);
  }
  for (int team : bot_teams) {
    BotInfo bot;
    bot.bot_id = 1000 + next_id++;
    bot.team = team;
    room.bots.push_back(bot);
  }
  return room;
}

TEST(LobbyModel, BalancedTeam) {
  struct Case {
    std::vector<int> clients;
    std::vector<int> bots;
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0},            // empty room: a tie goes to team 0
      {{0}, {}, 1},
      {{0, 1}, {}, 0},
      {{0, 0, 1}, {}, 1},
      {{0}, {0}, 1},          // bots count like clients
      {{1}, {0, 0}, 1},
      {{}, {1}, 0},
      {{7}, {}, 0},           // any team other than 0 counts as team 1
      {{-1, 0, 0}, {}, 1},
      {{0, 0, 5, 9}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.clients) + " " + ::testing::PrintToString(c.bots));
    EXPECT_EQ(BalancedTeam(RoomWithTeams(c.clients, c.bots)), c.expected);
  }
}

TEST(LobbyModel, AllClientsReady) {
  EXPECT_FALSE(AllClientsReady(RoomWithTeams({}, {})));
  EXPECT_FALSE(AllClientsReady(RoomWithTeams({}, {0, 1})));  // bots alone never count

  Room room = RoomWithTeams({0, 1}, {0});
  EXPECT_FALSE(AllClientsReady(room));
  room.clients[0].ready = true;
  EXPECT_FALSE(AllClientsReady(room));
  room.clients[1].ready = true;
  EXPECT_TRUE(AllClientsReady(room));
  room.clients[1].connected = false;  // a dropped ready seat does not hold up the launch
  EXPECT_TRUE(AllClientsReady(room));
  EXPECT_EQ(Participants(room), 3u);
}

TEST(LobbyModel, FindRoomByClientAndSeat) {
  ServerCtx ctx;
  Room first = RoomWithTeams({0}, {});
  first.id = 1;
  Room second = RoomWithTeams({0, 1}, {});
  second.id = 2;
  second.clients[0].client_id = 20;
  second.clients[1].client_id = 21;
  ctx.rooms = {first, second};
  ctx.client_room = {{1, 1}, {20, 2}, {21, 2}, {30, 3}, {31, 2}};

  EXPECT_EQ(FindRoomByClient(ctx, 1), &ctx.rooms[0]);
  EXPECT_EQ(FindRoomByClient(ctx, 21), &ctx.rooms[1]);
  EXPECT_EQ(FindRoomByClient(ctx, 99), nullptr);  // not mapped
  EXPECT_EQ(FindRoomByClient(ctx, 30), nullptr);  // mapped to a room that is gone
  // Mapped to a room that exists but holds no seat: the room is found, the
  // seat is not; callers look for the seat themselves.
  ASSERT_EQ(FindRoomByClient(ctx, 31), &ctx.rooms[1]);
  EXPECT_EQ(FindSeat(ctx.rooms[1], 31), nullptr);
  EXPECT_EQ(FindSeat(ctx.rooms[1], 21), &ctx.rooms[1].clients[1]);

  EXPECT_EQ(RoomIndex(ctx, 2), 1);
  EXPECT_EQ(RoomIndex(ctx, 3), -1);

  // Erasing a room leaves its clients unmapped in effect.
  ctx.rooms.erase(ctx.rooms.begin());
  EXPECT_EQ(FindRoomByClient(ctx, 1), nullptr);
  EXPECT_EQ(FindRoomByClient(ctx, 20), &ctx.rooms[0]);
}

TEST(LobbyModel, EstablishedPeerIsTheFirstInKeyOrder) {
  ServerCtx ctx;
  auto add = [&ctx](std::uint16_t port, int client_id, bool established) {
    Peer* peer = FindOrAddPeer(ctx.peers, test::LoopbackAddress(port), 0);
    SetPeerClientId(ctx.peers, *peer, client_id);
    SetPeerEstablished(ctx.peers, *peer, established);
    return peer;
  };
  // Keys compare as bytes: ":10000" sorts before ":8000", ":9000", ":9001".
  Peer* last = add(9001, 4, true);
  add(9000, 4, false);
  add(8000, 5, true);
  Peer* first = add(10000, 4, true);
  EXPECT_EQ(*PeerKeyOf(*first), "127.0.0.1:10000");

  EXPECT_EQ(FindEstablishedPeer(ctx, 4), first);
  SetPeerEstablished(ctx.peers, *first, false);
  EXPECT_EQ(FindEstablishedPeer(ctx, 4), last);
  EXPECT_EQ(FindEstablishedPeer(ctx, 6), nullptr);
  EXPECT_EQ(FindEstablishedPeer(ctx, -1), nullptr);
}

}  // namespace
}  // namespace krv
