// The selection phase on a lobby built in memory: showing the room, every
// selection RPC with its seat change and broadcast, readiness and its
// withdrawal, and the periodic selection step.
#include <gtest/gtest.h>

#include "lobby_harness.h"

namespace krv::test {
namespace {

using Selection = RoomHarness;

// Each player gets its own seat first, then the other seats in room order, then the bots. Client 2
// therefore sees seats 2, 1, 3, while client 1 sees 1, 2, 3.
TEST_F(Selection, BeginSelectionShowsEachPlayerTheRoomWithItsOwnSeatFirst) {
  ctx_.match_size = 5;
  ctx_.selection_timeout = 7.5;
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  // Client 3 is seated without being connected: the others must still be shown its seat, though it
  // has no peer to send to.
  const std::int32_t id = NewRoom(RoomPhase::Queue, {1, 2, 3}, 2, /*match_type=*/4);
  Room& room = RoomOf(id);
  BeginSelection(ctx_, room, 100.0);

  EXPECT_EQ(room.phase, RoomPhase::Selection);
  // The start time plus the timeout: 100.0 + 7.5.
  EXPECT_DOUBLE_EQ(room.selection_deadline, 107.5);
  EXPECT_DOUBLE_EQ(room.last_timer_sent, 100.0);
  const RoomClient& s1 = room.clients[0];
  const RoomClient& s2 = room.clients[1];
  const RoomClient& s3 = room.clients[2];
  // The last four timer bytes, 00 00 f0 40, are the little-endian float 7.5, the full selection
  // time.
  EXPECT_EQ(Take(b), (std::vector<Rpc>{
                         {"EnterRoom", MakeEnterRoomArgs(2, 4, 3)},
                         AddPlayerOf(s2),
                         AddPlayerOf(s1),
                         AddPlayerOf(s3),
                         AddPlayerOf(room.bots[0]),
                         AddPlayerOf(room.bots[1]),
                         {"ATPR", MakeATPRArgs(2, -1, -1, -1, 4, true)},
                         {"FullRoomTimer", {0x01, 0x00, 0x00, 0xf0, 0x40}},
                     }));
  const std::vector<Rpc> first = Take(a);
  // EnterRoom, five AddPlayer, ATPR and the timer make eight. The assertion also guards the
  // indexing below.
  ASSERT_EQ(first.size(), 8u);
  // Literal bytes pin the wire layout itself, which a comparison built with MakeEnterRoomArgs
  // could not do.
  EXPECT_EQ(first[0], (Rpc{"EnterRoom", {1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}}));
  EXPECT_EQ(first[1], AddPlayerOf(s1));
  EXPECT_EQ(first[2], AddPlayerOf(s2));

  // A second call finds the room past its queue and does nothing.
  BeginSelection(ctx_, room, 101.0);
  EXPECT_TRUE(Take(a).empty());
  // A restarted selection would have moved the deadline to 108.5.
  EXPECT_DOUBLE_EQ(room.selection_deadline, 107.5);
}

// One selection RPC, what it does to the seat, and what the room is told.
struct ChoiceCase {
  const char* rpc;
  Bytes args;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*expect_seat)(const RoomClient&);
  std::vector<Rpc> broadcast;  // after the "Ready" false of a ready player
};

// The expected values build on the loadout set by ResetSeat. A new ship, weapon or avatar resets
// its skin to -1, while a new skin leaves the item alone. Ops and boosts take the value first and
// the slot second: 7 in slot 1 turns {20, 21} into {20, 7}, and the broadcast carries both slots.
// The tech choice changes the seat but is not broadcast.
std::vector<ChoiceCase> ChoiceCases() {
  return {
      {"ClientSelectShip", I32(5),
       [](const RoomClient& s) { EXPECT_EQ(s.ship, 5); EXPECT_EQ(s.skin, -1); },
       {{"SelectShip", {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}}}},
      {"ClientSelectWeapon", I32(6),
       [](const RoomClient& s) { EXPECT_EQ(s.weapon, 6); EXPECT_EQ(s.weapon_skin, -1); },
       {{"SelectWeapon", MakeSelectionArgs(1, 6)}}},
      {"ClientSelectAvatar", I32(-3),
       [](const RoomClient& s) { EXPECT_EQ(s.avatar, -3); EXPECT_EQ(s.avatar_skin, -1); },
       {{"SelectAvatar", MakeSelectionArgs(1, -3)}}},
      {"ClientSelectSkin", I32(9),
       [](const RoomClient& s) { EXPECT_EQ(s.skin, 9); EXPECT_EQ(s.ship, 2); },
       {{"SelectSkin", {1, 0, 0, 0, 9, 0, 0, 0}}}},
      {"ClientSelectWSkin", I32(10),
       [](const RoomClient& s) { EXPECT_EQ(s.weapon_skin, 10); EXPECT_EQ(s.weapon, 3); },
       {{"SelectWSkin", Concat({I32(1), I32(10)})}}},
      {"ClientSelectASkin", I32(11),
       [](const RoomClient& s) { EXPECT_EQ(s.avatar_skin, 11); EXPECT_EQ(s.avatar, 4); },
       {{"SelectASkin", Concat({I32(1), I32(11)})}}},
      {"ClientSelectOp", Concat({I32(7), I32(1)}),
       [](const RoomClient& s) { EXPECT_EQ(s.ops, (std::array<std::int32_t, 2>{20, 7})); },
       {{"SelectOps", {1, 0, 0, 0, 2, 20, 0, 0, 0, 7, 0, 0, 0}}}},
      {"ClientSelectBoost", Concat({I32(8), I32(0)}),
       [](const RoomClient& s) { EXPECT_EQ(s.boosts, (std::array<std::int32_t, 2>{8, 31})); },
       {{"SelectBoosts", MakeSelectionArrayArgs(1, {8, 31})}}},
      {"ClientSelectTech", {3, 'a', 'b', 'c'},
       [](const RoomClient& s) { EXPECT_EQ(s.tech, "abc"); },
       {}},
  };
}

// Two connected players and one bot in a room already in selection. Client 1 makes the choices,
// and client 2 shows what the rest of the room is told.
class SelectionChoices : public RoomHarness {
 protected:
  void SetUp() override {
    a_ = &Connect(1, 101);
    b_ = &Connect(2, 102);
    room_ = NewRoom(RoomPhase::Selection, {1, 2}, 1);
  }
  // A seat with a full loadout, so that every change shows.
  RoomClient& ResetSeat(bool ready) {
    // Writes the seat directly, so resetting it sends no RPC that a test would then have to read.
    RoomClient& seat = SeatOf(room_, 1);
    seat.ready = ready;
    seat.ship = 2;
    seat.skin = 12;
    seat.weapon = 3;
    seat.weapon_skin = 13;
    seat.avatar = 4;
    seat.avatar_skin = 14;
    seat.ops = {20, 21};
    seat.boosts = {30, 31};
    return seat;
  }
  LobbyPeer* a_ = nullptr;
  LobbyPeer* b_ = nullptr;
  std::int32_t room_ = 0;
};

TEST_F(SelectionChoices, EachChoiceChangesTheSeatAndReachesEveryPlayer) {
  // Starting from both states shows that the withdrawal is announced only when there was readiness
  // to withdraw.
  for (const bool ready : {true, false}) {
    for (const ChoiceCase& c : ChoiceCases()) {
      SCOPED_TRACE(std::string(c.rpc) + (ready ? " ready" : " not ready"));
      ResetSeat(ready);
      Call(*a_, c.rpc, c.args);
      c.expect_seat(SeatOf(room_, 1));
      EXPECT_FALSE(SeatOf(room_, 1).ready);
      std::vector<Rpc> expected;
      // Client id 1 followed by a zero byte for not ready. It must arrive before the choice
      // itself.
      if (ready) expected.push_back({"Ready", {1, 0, 0, 0, 0}});
      expected.insert(expected.end(), c.broadcast.begin(), c.broadcast.end());
      // The sender gets the broadcast too. Reading both sockets on each pass also keeps one case's
      // messages out of the next.
      EXPECT_EQ(Take(*a_), expected);
      EXPECT_EQ(Take(*b_), expected);
    }
  }
}

// Only slots 0 and 1 exist, so 2 and -1 are refused. The short rows lack the slot, one byte of an
// int32, the whole argument, or three of the four announced characters. A refused call must leave
// readiness alone as well, so the arguments have to be checked before it is withdrawn.
TEST_F(SelectionChoices, IgnoredWithoutSeatLoginWholeArgumentsOrAValidSlot) {
  LobbyPeer& seatless = Connect(3, 103);
  LobbyPeer& anonymous = ConnectAnonymous();
  const struct {
    LobbyPeer* from;
    const char* rpc;
    Bytes args;
  } cases[] = {
      {a_, "ClientSelectOp", Concat({I32(7), I32(2)})},
      {a_, "ClientSelectOp", Concat({I32(7), I32(-1)})},
      {a_, "ClientSelectBoost", Concat({I32(8), I32(2)})},
      {a_, "ClientSelectBoost", Concat({I32(8), I32(-1)})},
      {a_, "ClientSelectOp", I32(7)},
      {a_, "ClientSelectShip", {5, 0, 0}},
      {a_, "ClientSelectSkin", {}},
      {a_, "ClientSelectTech", {4, 'a'}},
      {&seatless, "ClientSelectShip", I32(5)},
      {&seatless, "ClientReady", {}},
      {&anonymous, "ClientSelectWeapon", I32(5)},
      {&anonymous, "ClientReady", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc);
    // This has to be a copy: a reference would follow the seat and compare it with itself.
    const RoomClient before = ResetSeat(true);
    Call(*c.from, c.rpc, c.args);
    const RoomClient& after = SeatOf(room_, 1);
    EXPECT_TRUE(after.ready);
    EXPECT_EQ(after.ship, before.ship);
    EXPECT_EQ(after.ops, before.ops);
    EXPECT_EQ(after.boosts, before.boosts);
    EXPECT_TRUE(Take(*a_).empty());
    EXPECT_TRUE(Take(*b_).empty());
    // The sender gets no error reply either, even when it is the client without a seat or a login.
    EXPECT_TRUE(Take(*c.from).empty());
  }
}

// A choice is still accepted in these later phases and clears the flag, but it does not take the
// room back to selection.
TEST_F(SelectionChoices, AChoiceAfterTheSelectionStillWithdrawsReadiness) {
  for (const RoomPhase phase : {RoomPhase::Launch, RoomPhase::Match}) {
    RoomOf(room_).phase = phase;
    ResetSeat(true);
    Call(*a_, "ClientSelectWeapon", I32(2));
    EXPECT_EQ(Names(Take(*b_)), (std::vector<std::string>{"Ready", "SelectWeapon"}));
    EXPECT_EQ(RoomOf(room_).phase, phase);
  }
}

TEST_F(SelectionChoices, ReadyNeedsShipWeaponAndAvatarAndOnlyCountsInSelection) {
  RoomClient& seat = SeatOf(room_, 1);
  // Ship and weapon are set, but the avatar keeps its default, so one unchosen item is enough to
  // refuse readiness.
  seat.ship = 0;
  seat.weapon = 0;
  Call(*a_, "ClientReady");
  // The refusal goes to the sender alone.
  EXPECT_EQ(Take(*a_), (std::vector<Rpc>{{"ReadyFail", {}}}));
  EXPECT_TRUE(Take(*b_).empty());
  EXPECT_FALSE(SeatOf(room_, 1).ready);

  // Zero counts as a chosen item, so this completes the loadout.
  SeatOf(room_, 1).avatar = 0;
  // Saying ready twice is harmless: the flag stays set and the room is told again.
  for (int repeat = 0; repeat < 2; ++repeat) {
    Call(*a_, "ClientReady");
    EXPECT_TRUE(SeatOf(room_, 1).ready);
    EXPECT_EQ(Take(*b_), (std::vector<Rpc>{{"Ready", {1, 0, 0, 0, 1}}}));
  }
  // Empties the sockets so that the last check sees only what the call in the launch phase sends.
  TakeAll();
  EXPECT_EQ(RoomOf(room_).phase, RoomPhase::Selection);  // client 2 is not ready

  RoomOf(room_).phase = RoomPhase::Launch;
  // Cleared by hand so that a wrongly accepted call would show as true.
  SeatOf(room_, 1).ready = false;
  Call(*a_, "ClientReady");
  EXPECT_FALSE(SeatOf(room_, 1).ready);
  EXPECT_TRUE(Take(*a_).empty());
}

TEST_F(SelectionChoices, TheLastPlayerReadyLaunchesTheRoom) {
  ctx_.launch_delay = 3;
  for (std::int32_t c : {1, 2}) {
    RoomClient& seat = SeatOf(room_, c);
    seat.ship = seat.weapon = seat.avatar = 1;
    // Ready does not depend on the ops; the previous test gets there without setting them.
    seat.ops = {0, 1};
  }
  Call(*a_, "ClientReady");
  // Discards the announcement of the first ready player, leaving only the second one's effects to
  // compare.
  TakeAll();
  ctx_.now = 50;
  Call(*b_, "ClientReady");
  // The ready announcement comes before the countdown, and the countdown carries the launch delay.
  EXPECT_EQ(Take(*a_), (std::vector<Rpc>{{"Ready", MakeReadyArgs(2, true)},
                                         {"ImminentTimer", MakeTimerArgs(3.0f)}}));
  EXPECT_EQ(RoomOf(room_).phase, RoomPhase::Launch);
  // The launch time is the context's clock plus the delay: 50 + 3.
  EXPECT_EQ(RoomOf(room_).launch_at, 53);
}

TEST_F(SelectionChoices, TheStepSendsTheTimerEverySecondAndLaunchesAtTheDeadline) {
  Room& room = RoomOf(room_);
  room.last_timer_sent = 100.0;
  room.selection_deadline = 110.0;
  // Only 0.99 s have passed since the last timer, so nothing is due.
  SelectionStep(ctx_, room, 100.99);
  EXPECT_TRUE(Take(*a_).empty());
  SelectionStep(ctx_, room, 101.0);
  // The timer carries the time left: 110 - 101 = 9.
  EXPECT_EQ(Take(*a_), (std::vector<Rpc>{{"FullRoomTimer", MakeTimerArgs(9.0f)}}));
  EXPECT_EQ(Take(*b_), (std::vector<Rpc>{{"FullRoomTimer", MakeTimerArgs(9.0f)}}));
  // The step at 101.0 restarted the interval, so half a second later is too early again.
  SelectionStep(ctx_, room, 101.5);
  EXPECT_TRUE(Take(*a_).empty());
  SelectionStep(ctx_, room, 109.99);
  // After a gap of more than eight seconds one timer is sent, without making up for the missed
  // ones.
  EXPECT_EQ(Names(Take(*a_)), (std::vector<std::string>{"FullRoomTimer"}));
  EXPECT_EQ(room.phase, RoomPhase::Selection);

  // Past the deadline the last timer says 0 and the launch follows.
  SelectionStep(ctx_, room, 111.0);
  const std::vector<Rpc> got = Take(*a_);
  ASSERT_FALSE(got.empty());
  // The time left would be 110 - 111 = -1; it is held at 0. Only the first and last RPC are
  // checked, which leaves room for others sent by the launch.
  EXPECT_EQ(got.front(), (Rpc{"FullRoomTimer", MakeTimerArgs(0.0f)}));
  EXPECT_EQ(got.back().name, "ImminentTimer");
  EXPECT_EQ(room.phase, RoomPhase::Launch);
}

TEST_F(SelectionChoices, TheStepLaunchesARoomWhoseSeatsAreAllReady) {
  Room& room = RoomOf(room_);
  room.last_timer_sent = 100.0;
  room.selection_deadline = 110.0;
  // Setting the flags directly bypasses ClientReady, so the launch can only come from the step.
  for (RoomClient& seat : room.clients) seat.ready = true;
  // Half a second in, neither the timer nor the deadline is due, so readiness is the only cause.
  SelectionStep(ctx_, room, 100.5);
  EXPECT_EQ(room.phase, RoomPhase::Launch);
  // The delay counts from the time passed to the step.
  EXPECT_DOUBLE_EQ(room.launch_at, 100.5 + ctx_.launch_delay);
}

// The sender has no seat, and the message still reaches both established peers, the sender
// included. The peer that is not established gets nothing.
TEST_F(Selection, DebugEndMatchGoesToEveryEstablishedPeer) {
  ctx_.debug_rpcs = true;
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& anonymous = ConnectAnonymous();
  LobbyPeer& unestablished = ConnectUnestablished(2, 102);
  NewRoom(RoomPhase::Match, {1}, 0);
  Call(anonymous, "DebugEndMatch");
  EXPECT_EQ(Take(a), (std::vector<Rpc>{{"DebugEndMatch", {}}}));
  EXPECT_EQ(Take(anonymous), (std::vector<Rpc>{{"DebugEndMatch", {}}}));
  EXPECT_TRUE(Take(unestablished).empty());
  // The RPC is only passed on; the lobby's own room stays in its match.
  EXPECT_EQ(ctx_.rooms.front().phase, RoomPhase::Match);
}

// Bots do not keep a room alive: the first room has three and is still erased. Two empty rooms in
// a row would expose a loop that skips an element after erasing, and one after the live room
// checks that the walk goes on to the end.
TEST_F(Selection, UpdateRoomsErasesEmptyRoomsAndStepsTheOthers) {
  LobbyPeer& a = Connect(1, 101);
  const std::int32_t empty1 = NewRoom(RoomPhase::Selection, {}, 3);
  const std::int32_t empty2 = NewRoom(RoomPhase::Match, {}, 0);
  const std::int32_t live = NewRoom(RoomPhase::Selection, {1}, 0);
  const std::int32_t empty3 = NewRoom(RoomPhase::Launch, {}, 0);
  // Looked up by id after all rooms exist, because adding a room can move the earlier ones.
  RoomOf(live).selection_deadline = 200.0;
  UpdateRooms(ctx_, 100.0);
  EXPECT_FALSE(RoomExists(empty1));
  EXPECT_FALSE(RoomExists(empty2));
  EXPECT_FALSE(RoomExists(empty3));
  ASSERT_EQ(ctx_.rooms.size(), 1u);
  // The surviving room was stepped in the same call: 200 - 100 leaves 100 seconds.
  EXPECT_EQ(Take(a), (std::vector<Rpc>{{"FullRoomTimer", MakeTimerArgs(100.0f)}}));
}

}  // namespace
}  // namespace krv::test
