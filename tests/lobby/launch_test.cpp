// The launch countdown and the match start on a lobby built in memory:
// defaults for unchosen equipment, readiness for everyone, and what each
// player is sent when the match begins.
#include <gtest/gtest.h>

#include "lobby_harness.h"

namespace krv::test {
namespace {

using Launch = RoomHarness;

// Seats 1 and 3 have chosen nothing and seat 2 lacks only its second op, so the run shows which
// fields get defaults and which stay. Readiness is announced after the last seat's equipment, and
// only for seats not ready yet.
TEST_F(Launch, UnchosenEquipmentIsFilledInSeatBySeatThenEveryoneIsReady) {
  ctx_.launch_delay = 2.5;
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  LobbyPeer& c = Connect(3, 103);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2, 3}, 1);
  Drop(c);  // a dropped seat gets its defaults too, unheard
  TakeAll();

  RoomClient& chosen = SeatOf(id, 2);
  chosen.ship = 2;
  chosen.weapon = 3;
  chosen.avatar = 4;
  chosen.skin = 5;
  // A half-filled pair counts as unchosen: the launch replaces both entries, so the 6 is lost and
  // {0, 1} is announced for client 2.
  chosen.ops = {6, -1};
  chosen.ready = true;
  BeginLaunch(ctx_, RoomOf(id), 50.0, true);

  // The first SelectOps spells out the encoding: client id 1 as a little-endian int32, a count
  // byte of 2, then the int32 values 0 and 1. ImminentTimer ends in the float 0x40200000, which is
  // 2.5, the launch delay.
  const std::vector<Rpc> expected = {
      {"SelectShip", MakeSelectionArgs(1, 1)},
      {"SelectWeapon", MakeSelectionArgs(1, 1)},
      {"SelectAvatar", MakeSelectionArgs(1, 0)},
      {"SelectOps", {1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"SelectOps", MakeSelectionArrayArgs(2, {0, 1})},
      {"SelectShip", MakeSelectionArgs(3, 1)},
      {"SelectWeapon", MakeSelectionArgs(3, 1)},
      {"SelectAvatar", MakeSelectionArgs(3, 0)},
      {"SelectOps", MakeSelectionArrayArgs(3, {0, 1})},
      {"Ready", MakeReadyArgs(1, true)},
      {"Ready", MakeReadyArgs(3, true)},
      {"ImminentTimer", {0x01, 0x00, 0x00, 0x20, 0x40}},
  };
  EXPECT_EQ(Take(a), expected);
  EXPECT_EQ(Take(b), expected);
  EXPECT_TRUE(Take(c).empty());

  const Room& room = RoomOf(id);
  EXPECT_EQ(room.phase, RoomPhase::Launch);
  EXPECT_DOUBLE_EQ(room.launch_at, 52.5);
  EXPECT_EQ(chosen.ship, 2);
  EXPECT_EQ(chosen.skin, 5);
  EXPECT_EQ(chosen.ops, (std::array<std::int32_t, 2>{0, 1}));
  EXPECT_EQ(chosen.boosts, (std::array<std::int32_t, 2>{-1, -1}));
  for (const RoomClient& seat : room.clients) EXPECT_TRUE(seat.ready);

  // Only a room in its selection launches.
  BeginLaunch(ctx_, RoomOf(id), 51.0, false);
  EXPECT_TRUE(Take(a).empty());
  // A second launch at 51.0 would have moved this to 53.5.
  EXPECT_DOUBLE_EQ(RoomOf(id).launch_at, 52.5);
}

class MatchStart : public RoomHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(MatchStart, EachConnectedPlayerGetsItsLoadoutTheSeatsAndTheZone) {
  ctx_.offline_bots = GetParam();
  ctx_.zone_host = "127.0.0.1";
  ctx_.zone_port = 6112;
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  LobbyPeer& c = Connect(3, 103);
  const std::int32_t id = NewRoom(RoomPhase::Launch, {1, 2, 3}, 2, /*match_type=*/2);
  Drop(c);
  TakeAll();
  Room& room = RoomOf(id);
  room.launch_at = 60.0;
  for (RoomClient& seat : room.clients) {
    // Different tens per field make a swapped field show in the ATPR bytes: client 2 carries 12,
    // 22 and 32.
    seat.ship = 10 + seat.client_id;
    seat.weapon = 20 + seat.client_id;
    seat.avatar = 30 + seat.client_id;
    seat.ready = true;
  }

  // RoomOf marked the room due, so this pass looks at it and finds it too early. The harness gives
  // no fresh mark before the next pass, which must still start the match at exactly 60.0.
  UpdateRooms(ctx_, 59.99);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(room.phase, RoomPhase::Launch);

  UpdateRooms(ctx_, 60.0);
  EXPECT_EQ(room.phase, RoomPhase::Match);
  EXPECT_TRUE(room.match_started);
  // Strings follow a length byte, 9 for both here; port 6112 is 0x17e0, hence e0 17 00 00, and the
  // match type 2 comes last.
  const Rpc begin =
      GetParam() ? Rpc{"BeginOfflineBotMatch", {}}
                 : Rpc{"BeginMatch", Concat({{9}, Bytes{'Z', 'o', 'n', 'e', '-', 'M', 'O', 'B', 'A'},
                                             {9}, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1'},
                                             {0xe0, 0x17, 0, 0, 2, 0, 0, 0}})};
  const auto seat = [&](std::int32_t client) {
    return Rpc{"AddPlayer", MakeAddPlayerArgs(*FindSeat(room, client), "player")};
  };
  const Rpc bot1{"AddPlayer", MakeBotAddPlayerArgs(room.bots[0])};
  const Rpc bot2{"AddPlayer", MakeBotAddPlayerArgs(room.bots[1])};
  // A player's own seat comes first, then the others in seat order, then the bots. Seat 3 is
  // announced although its player is gone.
  EXPECT_EQ(Take(b), (std::vector<Rpc>{{"ATPR", {2, 0, 0, 0, 0, 12, 0, 0, 0, 22, 0, 0, 0, 32, 0,
                                                  0, 0, 2, 0, 0, 0}},
                                         seat(2), seat(1), seat(3), bot1, bot2, begin}));
  EXPECT_EQ(Take(a), (std::vector<Rpc>{{"ATPR", MakeATPRArgs(1, 11, 21, 31, 2, false)}, seat(1),
                                         seat(2), seat(3), bot1, bot2, begin}));
  EXPECT_TRUE(Take(c).empty());

  // A later pass must neither send the start again nor remove the room.
  UpdateRooms(ctx_, 70.0);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_TRUE(RoomExists(id));
}

INSTANTIATE_TEST_SUITE_P(ZoneAndOffline, MatchStart, ::testing::Bool());

}  // namespace
}  // namespace krv::test
