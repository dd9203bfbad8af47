// Leaving, dropping out and coming back, on a lobby built in memory: what
// the room is told at a drop and at a return, what the returning player is
// sent in each phase, every answer to "ExistingMatch", and the end of a
// dropped seat's grace.
#include <gtest/gtest.h>

#include "lobby_harness.h"

namespace krv::test {
namespace {

using Rejoin = RoomHarness;

// The argument is client id 2 as a little-endian int32, so this is what the others in a room
// receive when client 2 drops or leaves.
const Rpc kRemove2{"RemovePlayer", {2, 0, 0, 0}};

// While queuing, a drop is a full removal: the seat, the client's room mapping and its uid mapping
// go together, so a later login with uid 102 finds nothing to come back to.
TEST_F(Rejoin, ADropWhileQueuingRemovesTheSeatAtOnceWithoutTellingAnyone) {
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Queue, {1, 2}, 1);
  Drop(b);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(FindSeat(RoomOf(id), 2), nullptr);
  EXPECT_EQ(ctx_.client_room.count(2), 0u);
  EXPECT_EQ(ctx_.user_client.count(102), 0u);
  // The room still holds its one bot here. Bots do not keep a room alive, so it goes with its last
  // player.
  Drop(a);
  EXPECT_FALSE(RoomExists(id));
}

// Runs the same test body once for each phase in which a dropped seat is held instead of removed.
class RejoinAfterQueue : public RoomHarness, public ::testing::WithParamInterface<RoomPhase> {};

TEST_P(RejoinAfterQueue, ADropKeepsTheSeatAndTellsTheOthers) {
  {
    const RoomPhase phase = GetParam();
    LobbyPeer& a = Connect(1, 101);
    LobbyPeer& b = Connect(2, 102);
    LobbyPeer& c = Connect(3, 103);
    const std::int32_t id = NewRoom(phase, {1, 2, 3}, 0);
    // Choices that differ from a fresh seat's, so the checks below can tell a kept seat from one
    // that was reset.
    SeatOf(id, 2).ship = 4;
    SeatOf(id, 2).ready = true;
    // Drop takes its time from the context's clock, so this value must turn up as the seat's
    // disconnected_at.
    ctx_.now = 42.5;
    Drop(b);
    EXPECT_EQ(Take(a), std::vector<Rpc>{kRemove2});
    EXPECT_EQ(Take(c), std::vector<Rpc>{kRemove2});
    const RoomClient& seat = SeatOf(id, 2);
    EXPECT_FALSE(seat.connected);
    EXPECT_EQ(seat.disconnected_at, 42.5);
    EXPECT_EQ(seat.ship, 4);
    EXPECT_TRUE(seat.ready);
    // This mapping has to survive the drop, since it is how the returning client finds its seat.
    EXPECT_EQ(ctx_.client_room.at(2), id);

    // Nothing more for a seat that is already waiting.
    const double dropped_at = seat.disconnected_at;
    // The time passed is 142.5. If it were stored, repeated disconnects would keep pushing back
    // the end of the grace. The earlier time was copied because seat is a reference into the room
    // and would show the new value.
    DisconnectClientFromRoom(ctx_, 2, dropped_at + 100);
    EXPECT_TRUE(Take(a).empty());
    EXPECT_EQ(SeatOf(id, 2).disconnected_at, dropped_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, RejoinAfterQueue,
                         ::testing::Values(RoomPhase::Selection, RoomPhase::Launch,
                                           RoomPhase::Match));

// Two players and two bots fill the match size of 4. When client 2 leaves, three seats remain and
// the bots are below their limit of 3, so "Bot 3" comes in.
TEST_F(Rejoin, LeavingDuringSelectionBringsABotInAndLaterPhasesJustLoseTheSeat) {
  ctx_.match_size = 4;
  ctx_.max_bots = 3;
  LobbyPeer& a = Connect(1, 101);
  Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2}, 2);
  RemoveClientFromRoom(ctx_, 2);
  Room& room = RoomOf(id);
  ASSERT_EQ(room.bots.size(), 3u);
  EXPECT_EQ(room.bots.back().name, "Bot 3");
  // The order matters: the room is told of the removal first and of the replacement second.
  EXPECT_EQ(Take(a), (std::vector<Rpc>{kRemove2, AddPlayerOf(room.bots.back())}));
  EXPECT_EQ(ctx_.user_client.count(102), 0u);
  EXPECT_EQ(ctx_.client_room.count(2), 0u);

  // At the bot limit the players are shown the last bot once more.
  LobbyPeer& c = Connect(3, 103);
  // Client 3 joins as a fifth seat with all 3 bots present, so its leaving meets the bot limit and
  // no fourth bot may appear.
  AddSeat(id, 3);
  RemoveClientFromRoom(ctx_, 3);
  EXPECT_EQ(room.bots.size(), 3u);
  EXPECT_EQ(Take(a), (std::vector<Rpc>{{"RemovePlayer", I32(3)}, AddPlayerOf(room.bots.back())}));
  EXPECT_TRUE(Take(c).empty());

  room.bots.pop_back();  // room for a bot, were one wanted
  // With one player and two bots left after each removal, both the size of 4 and the limit of 3
  // would allow a bot. The phase alone holds it back.
  for (const RoomPhase phase : {RoomPhase::Launch, RoomPhase::Match}) {
    LobbyPeer& d = Connect(4, 104);
    AddSeat(id, 4);
    room.phase = phase;
    RemoveClientFromRoom(ctx_, 4);
    EXPECT_EQ(room.bots.size(), 2u);
    EXPECT_EQ(Take(a), (std::vector<Rpc>{{"RemovePlayer", I32(4)}}));
    EXPECT_TRUE(Take(d).empty());
  }

  // Client 1 is the last player. The two remaining bots do not save the room.
  RemoveClientFromRoom(ctx_, 1);
  EXPECT_FALSE(RoomExists(id));
  EXPECT_TRUE(ctx_.client_room.empty());
}

// Removal has to clean up offers and types before it depends on finding a room, or a client
// without one would keep a stale offer.
TEST_F(Rejoin, RemovalClearsOffersAndMappingsEvenWhenTheRoomIsGone) {
  Connect(1, 101);
  ctx_.existing_match_offers.insert(1);
  ctx_.existing_match_types[1] = 5;
  RemoveClientFromRoom(ctx_, 1);  // no room at all
  EXPECT_TRUE(ctx_.existing_match_offers.empty());
  EXPECT_TRUE(ctx_.existing_match_types.empty());
  EXPECT_EQ(ctx_.user_client.at(101), 1);  // nothing else is touched

  // A stale mapping to an unknown room id must be dropped too, without a room lookup failing on
  // it.
  ctx_.client_room[1] = 77;  // a room that no longer exists
  RemoveClientFromRoom(ctx_, 1);
  EXPECT_TRUE(ctx_.client_room.empty());
}

class Resume : public RoomHarness {
 protected:
  // Clients 1 and 2 share a room with one bot; client 2 drops, logs in again
  // on a new peer and is resumed.
  std::vector<Rpc> DropAndResume(RoomPhase phase, double now) {
    // Plays the whole round trip and returns what the new peer was sent. It also checks that the
    // resume marked the seat connected, reset its drop time and used up the offer.
    a_ = &Connect(1, 101);
    LobbyPeer& old = Connect(2, 102);
    room_ = NewRoom(phase, {1, 2}, 1, /*match_type=*/6);
    Room& room = RoomOf(room_);
    // Both times are set whatever the phase. The tests derive the expected countdown from them:
    // 30.0 - 26.5 leaves 3.5 in selection, while 41.0 is already past the launch at 40.0.
    room.selection_deadline = 30.0;
    room.launch_at = 40.0;
    // One choice made and the others left at -1, so "ATPR" shows which position carries the
    // weapon.
    SeatOf(room_, 2).weapon = 7;
    Drop(old);
    // Throws away the "RemovePlayer" of the drop, so that what client 1 holds afterwards comes
    // from the return alone.
    TakeAll();
    back_ = &Connect(2, 102);
    // The offer and its type are entered by hand, so the resume is tested without the login and
    // queue steps that lead to it.
    ctx_.existing_match_offers.insert(2);
    ctx_.existing_match_types[2] = 6;
    ResumeClientInRoom(ctx_, 2, now);
    EXPECT_TRUE(SeatOf(room_, 2).connected);
    EXPECT_EQ(SeatOf(room_, 2).disconnected_at, 0);
    EXPECT_TRUE(ctx_.existing_match_offers.empty());
    EXPECT_TRUE(ctx_.existing_match_types.empty());
    return Take(*back_);
  }
  // The seats in the order a returning player must receive them: its own first, then the other
  // player, then the bot. clients[1] is client 2 because the room was made from {1, 2}.
  std::vector<Rpc> Snapshot() {
    Room& room = RoomOf(room_);
    return {AddPlayerOf(room.clients[1]), AddPlayerOf(room.clients[0]),
            AddPlayerOf(room.bots[0])};
  }
  // Both pointers are null until DropAndResume has run, so a test must call it before reading what
  // either peer was sent.
  LobbyPeer* a_ = nullptr;
  LobbyPeer* back_ = nullptr;
  std::int32_t room_ = 0;
};

TEST_F(Resume, DuringSelectionThePlayerIsShownTheRoomWithTheTimeLeft) {
  const std::vector<Rpc> got = DropAndResume(RoomPhase::Selection, 26.5);
  std::vector<Rpc> expected = {{"EnterRoom", MakeEnterRoomArgs(2, 6, 3)}};
  for (const Rpc& rpc : Snapshot()) expected.push_back(rpc);
  expected.push_back({"ATPR", MakeATPRArgs(2, -1, 7, -1, 6, true)});
  expected.push_back({"FullRoomTimer", MakeTimerArgs(3.5f)});
  EXPECT_EQ(got, expected);
  // The other player saw "RemovePlayer" at the drop, so a single "AddPlayer" puts the seat back on
  // its screen.
  EXPECT_EQ(Take(*a_), std::vector<Rpc>{AddPlayerOf(SeatOf(room_, 2))});
}

// At 41.0 the launch time of 40.0 is one second past. The difference of -1 is sent as 0, not as a
// negative countdown.
TEST_F(Resume, DuringLaunchTheCountdownIsWhatIsLeftOfIt) {
  const std::vector<Rpc> got = DropAndResume(RoomPhase::Launch, 41.0);
  // One "EnterRoom", three "AddPlayer", one "ATPR" and one timer. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "EnterRoom");
  EXPECT_EQ(got[4], (Rpc{"ATPR", MakeATPRArgs(2, -1, 7, -1, 6, true)}));
  EXPECT_EQ(got[5], (Rpc{"ImminentTimer", MakeTimerArgs(0.0f)}));
  EXPECT_EQ(Names(Take(*a_)), std::vector<std::string>{"AddPlayer"});
}

// In a match the player gets no "EnterRoom", "ATPR" or timer: "LocalPlayer" names its client id,
// the seats follow, and "BeginMatch" carries the zone's address and the match type.
TEST_F(Resume, DuringTheMatchThePlayerIsSentBackToTheZone) {
  const std::vector<Rpc> got = DropAndResume(RoomPhase::Match, 50.0);
  std::vector<Rpc> expected = {{"LocalPlayer", {2, 0, 0, 0}}};
  for (const Rpc& rpc : Snapshot()) expected.push_back(rpc);
  expected.push_back({"BeginMatch", MakeBeginMatchArgs("Zone-MOBA", ctx_.zone_host,
                                                       ctx_.zone_port, 6)});
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Take(*a_), std::vector<Rpc>{AddPlayerOf(SeatOf(room_, 2))});
}

// A return is a seat event for the returning seat alone: its peer may draw
// on the event's allowance, the others told of the return may not, and the
// session that holds the seat asking for it again is answered, no event.
TEST_F(Resume, AReturnGrantsTheAllowanceToTheReturningSeatAlone) {
  (void)DropAndResume(RoomPhase::Selection, 26.5);
  const auto event_of = [&](LobbyPeer& p) { return PeerOf(p).reliable.budget.seat_event; };
  const std::uint64_t granted = event_of(*back_);
  EXPECT_NE(granted, 0u);
  EXPECT_EQ(event_of(*a_), 0u);
  ResumeClientInRoom(ctx_, 2, 27.0);
  EXPECT_EQ(event_of(*back_), granted);
  EXPECT_EQ(event_of(*a_), 0u);
}

// Client 2 drops and does not log in again, so there is nobody to send to. The resume must still
// update the seat and not fail on the absent peer.
TEST_F(Resume, WithoutAPeerTheSeatIsOnlyMarkedConnected) {
  Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2}, 0);
  Drop(b);
  TakeAll();
  ResumeClientInRoom(ctx_, 2, 10.0);
  EXPECT_TRUE(SeatOf(id, 2).connected);
  EXPECT_TRUE(Take(b).empty());
}

// Client 2 was offered its running match (or not) and answers.
class ClientRejoin : public RoomHarness {
 protected:
  // The room's type is 3, while several tests offer another type, so a check on the type shows
  // which of the two was used.
  void SetUp() override {
    a_ = &Connect(1, 101);
    b_ = &Connect(2, 102);
    room_ = NewRoom(RoomPhase::Match, {1, 2}, 0, /*match_type=*/3);
  }
  // An offer has two records: the set says that the client may accept, the map which type to queue
  // for otherwise. Some tests write just one of them to separate their effects.
  void Offer(std::int32_t match_type) {
    ctx_.existing_match_offers.insert(2);
    ctx_.existing_match_types[2] = match_type;
  }
  LobbyPeer* a_ = nullptr;
  LobbyPeer* b_ = nullptr;
  std::int32_t room_ = 0;
};

// The seat never dropped here, yet accepting sends the full match snapshot. There are two
// "AddPlayer" because the room has two players and no bots.
TEST_F(ClientRejoin, AcceptingAnOfferResumesTheSeat) {
  Offer(5);
  Call(*b_, "ClientRejoin", {1});
  EXPECT_EQ(Names(Take(*b_)), (std::vector<std::string>{"LocalPlayer", "AddPlayer", "AddPlayer",
                                                          "BeginMatch"}));
  EXPECT_TRUE(ctx_.existing_match_types.empty());
}

TEST_F(ClientRejoin, AcceptingWithoutAnOfferFailsAndQueuesForTheRememberedType) {
  // No offer at all: "RejoinFail" and a queue request for match type 0,
  // which, the client being seated in a running match, offers it again.
  Call(*b_, "ClientRejoin", {0x7f});
  EXPECT_EQ(Names(Take(*b_)), (std::vector<std::string>{"RejoinFail", "ExistingMatch"}));
  EXPECT_EQ(ctx_.existing_match_types.at(2), 0);

  // A client without a seat that accepts is queued anew for its type.
  LobbyPeer& c = Connect(3, 103);
  // The type is recorded but no offer is, so accepting fails and the queue request still uses 9.
  ctx_.existing_match_types[3] = 9;
  Call(c, "ClientRejoin", {1});
  EXPECT_EQ(Names(Take(c)), (std::vector<std::string>{"RejoinFail", "AddToQueue", "UpdateQueue"}));
  const Room* queued = FindRoomByClient(ctx_, 3);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->match_type, 9);
  EXPECT_EQ(queued->phase, RoomPhase::Queue);
}

// An offer alone is not enough: the room must also be past queuing when the answer arrives.
TEST_F(ClientRejoin, AcceptingForARoomStillQueuingIsNotARejoin) {
  RoomOf(room_).phase = RoomPhase::Queue;
  Offer(3);
  Call(*b_, "ClientRejoin", {1});
  // The queue request finds the seat still queuing and reports the queue.
  EXPECT_EQ(Names(Take(*b_)), (std::vector<std::string>{"RejoinFail", "UpdateQueue"}));
  EXPECT_EQ(FindRoomByClient(ctx_, 2)->id, room_);
}

TEST_F(ClientRejoin, DecliningARunningMatchGivesUpTheSeatAndQueuesForTheNewType) {
  Offer(8);
  Call(*b_, "ClientRejoin", {0});
  EXPECT_EQ(Take(*a_), std::vector<Rpc>{kRemove2});
  EXPECT_EQ(FindSeat(RoomOf(room_), 2), nullptr);
  // Declining gives up the seat but not the login. The uid and the peer keep client id 2, under
  // which the player is queued in a new room.
  EXPECT_EQ(ctx_.user_client.at(102), 2);
  EXPECT_EQ(PeerOf(*b_).client_id, 2);
  const Room* queued = FindRoomByClient(ctx_, 2);
  ASSERT_NE(queued, nullptr);
  EXPECT_NE(queued->id, room_);
  EXPECT_EQ(queued->match_type, 8);
  EXPECT_EQ(Names(Take(*b_)), (std::vector<std::string>{"AddToQueue", "UpdateQueue"}));
}

// With an offer but no type there is nothing to queue for, so the client ends without a room,
// still logged in.
TEST_F(ClientRejoin, DecliningWithoutAnOfferedTypeOnlyGivesUpTheSeat) {
  ctx_.existing_match_offers.insert(2);
  Call(*b_, "ClientRejoin", {0});
  EXPECT_EQ(FindRoomByClient(ctx_, 2), nullptr);
  EXPECT_EQ(ctx_.user_client.at(102), 2);
  EXPECT_TRUE(Take(*b_).empty());
  EXPECT_TRUE(ctx_.existing_match_offers.empty());
}

TEST_F(ClientRejoin, DecliningOutsideAMatchKeepsTheSeat) {
  RoomOf(room_).phase = RoomPhase::Selection;
  Call(*b_, "ClientRejoin", {0});  // no type recorded: nothing at all
  EXPECT_TRUE(Take(*b_).empty());
  Offer(3);
  Call(*b_, "ClientRejoin", {0});  // a type recorded: the queue request resumes
  EXPECT_EQ(Take(*b_).front().name, "EnterRoom");
  EXPECT_NE(FindSeat(RoomOf(room_), 2), nullptr);
}

// Without a room a missing type does not stop the queue request, which falls back to type 0.
TEST_F(ClientRejoin, DecliningWithoutARoomQueues) {
  LobbyPeer& c = Connect(3, 103);
  Call(c, "ClientRejoin", {0});
  EXPECT_EQ(Names(Take(c)), (std::vector<std::string>{"AddToQueue", "UpdateQueue"}));
  EXPECT_EQ(FindRoomByClient(ctx_, 3)->match_type, 0);
}

TEST_F(ClientRejoin, IgnoredWithoutItsByteOrALogin) {
  Offer(5);
  Call(*b_, "ClientRejoin");
  LobbyPeer& anonymous = ConnectAnonymous();
  Call(anonymous, "ClientRejoin", {1});
  EXPECT_TRUE(Take(*b_).empty());
  EXPECT_TRUE(Take(anonymous).empty());
  // The call without its byte did not use up the offer, so the client can still answer it
  // properly.
  EXPECT_EQ(ctx_.existing_match_offers.count(2), 1u);
}

class Grace : public RoomHarness {
 protected:
  // Five seconds, so a seat dropped at 100.0 is due at 105.0.
  void SetUp() override { ctx_.rejoin_grace = 5; }
};

TEST_F(Grace, ASeatExpiresSilentlyOnceTheGraceHasPassed) {
  ctx_.match_size = 3;
  LobbyPeer& a = Connect(1, 101);
  Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2}, 1);
  // A deadline far away keeps the selection from launching during the passes below.
  RoomOf(id).selection_deadline = 1000;
  // Called directly instead of through Drop, so that the test chooses the drop time itself.
  DisconnectClientFromRoom(ctx_, 2, 100.0);
  ctx_.existing_match_offers.insert(2);
  TakeAll();

  UpdateRooms(ctx_, 104.99);
  EXPECT_NE(FindSeat(RoomOf(id), 2), nullptr);
  // Exactly 5 seconds after the drop counts as expired; at 104.99 the seat was still held.
  UpdateRooms(ctx_, 105.0);
  // At its match size the room gets no bot in place of the seat.
  EXPECT_EQ(FindSeat(RoomOf(id), 2), nullptr);
  EXPECT_EQ(RoomOf(id).bots.size(), 1u);
  EXPECT_EQ(ctx_.client_room.count(2), 0u);
  EXPECT_EQ(ctx_.user_client.count(102), 0u);
  EXPECT_TRUE(ctx_.existing_match_offers.empty());
  // Timers may arrive, but no "RemovePlayer": the others were told at the drop already.
  for (const Rpc& rpc : Take(a)) EXPECT_EQ(rpc.name, "FullRoomTimer");
}

// Two players and one bot make 3, one below the match size of 4, so selection and launch replace
// the seat. A running match does not.
TEST_F(Grace, BelowTheMatchSizeABotTakesTheExpiredSeat) {
  ctx_.match_size = 4;
  LobbyPeer& a = Connect(1, 101);
  Connect(2, 102);
  for (const RoomPhase phase : {RoomPhase::Selection, RoomPhase::Launch, RoomPhase::Match}) {
    SCOPED_TRACE(static_cast<int>(phase));
    const std::int32_t id = NewRoom(phase, {1, 2}, 1);
    Room& room = RoomOf(id);
    room.selection_deadline = room.launch_at = 1000;
    DisconnectClientFromRoom(ctx_, 2, 100.0);
    TakeAll();
    // Runs the grace step alone, so no timer of the room pass mixes with what client 1 is sent.
    GraceStep(ctx_, room, 200.0);
    EXPECT_EQ(room.clients.size(), 1u);
    if (phase == RoomPhase::Match) {
      EXPECT_EQ(room.bots.size(), 1u);
      EXPECT_TRUE(Take(a).empty());
    } else {
      ASSERT_EQ(room.bots.size(), 2u);
      EXPECT_EQ(room.bots[1].name, "Bot 2");
      EXPECT_EQ(Take(a), std::vector<Rpc>{AddPlayerOf(room.bots[1])});
    }
    // Clears the lobby for the next phase. The expiry forgot uid 102, so its mapping is restored
    // by hand while the peers stay connected.
    ctx_.rooms.clear();
    ctx_.client_room.clear();
    ctx_.user_client[102] = 2;
  }
}

TEST_F(Grace, ARoomWhoseLastSeatExpiresIsErasedInTheSamePass) {
  LobbyPeer& a = Connect(1, 101);
  Connect(2, 102);
  // Made first, so the pass reaches it before the other room. Erasing it during the walk must not
  // make the pass skip its neighbour.
  const std::int32_t gone = NewRoom(RoomPhase::Match, {2}, 3);
  const std::int32_t live = NewRoom(RoomPhase::Selection, {1}, 0);
  RoomOf(live).selection_deadline = 1000;
  DisconnectClientFromRoom(ctx_, 2, 100.0);
  UpdateRooms(ctx_, 105.0);
  EXPECT_FALSE(RoomExists(gone));
  EXPECT_TRUE(RoomExists(live));
  EXPECT_EQ(Names(Take(a)), std::vector<std::string>{"FullRoomTimer"});  // the next room's step
}

TEST_F(Grace, ASeatWaitingForItsPlayerCanBeTakenBackBeforeItExpires) {
  Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  const std::int32_t id = NewRoom(RoomPhase::Selection, {1, 2}, 0);
  // Relative to the context's clock because Drop stamps the seat with that clock.
  RoomOf(id).selection_deadline = ctx_.now + 1000;
  Drop(b);
  LobbyPeer& back = Connect(2, 102);
  // The queue request finds the waiting seat and resumes it. Without this the pass 10 seconds on,
  // twice the grace, would remove it.
  Call(back, "JPR", I32(1));
  TakeAll();
  UpdateRooms(ctx_, ctx_.now + 10);
  EXPECT_NE(FindSeat(RoomOf(id), 2), nullptr);
}

}  // namespace
}  // namespace krv::test
