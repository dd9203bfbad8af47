// The queue on a context built in the test: seat positions in "UpdateQueue",
// bot ids, names and loadouts, the timing of the queue step, rooms filling
// up, and leaving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby_harness.h"

namespace krv::test {
namespace {

using QueueInProcess = RoomHarness;

// Positions follow the order of room.clients, with seats that can't be told still counted. The
// third client therefore reads position 3, although seat 1 has an unestablished peer and seat 2
// has none.
TEST_F(QueueInProcess, UpdateQueuePositionsCountSeatsWithoutPeers) {
  Room room;
  room.id = 1;
  room.created_at = 100;
  for (std::int32_t id : {1, 2, 3}) {
    RoomClient seat;
    seat.client_id = id;
    room.clients.push_back(seat);
  }
  room.bots.push_back(BotInfo{});
  LobbyPeer& unestablished = ConnectUnestablished(1, 11);  // seat 1: peer not established
  LobbyPeer& third = Connect(3, 33);                       // seat 2 has no peer at all

  // The room was created at 100, so an update at 102.5 reports an age of 2.5.
  SendQueueUpdate(ctx_, room, 102.5);
  EXPECT_EQ(room.last_queue_update, 102.5);
  EXPECT_TRUE(Take(unestablished).empty());
  const auto got = Take(third);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "UpdateQueue");
  // The 4 participants are three client seats plus one bot. Bots raise the total but come after
  // the clients, so position 3 is unaffected.
  EXPECT_EQ(got[0].args, MakeUpdateQueueArgs(4, 10, 3, 2.5f));

  // Nobody to tell: the time of the update is still taken.
  Room empty;
  SendQueueUpdate(ctx_, empty, 7.0);
  EXPECT_EQ(empty.last_queue_update, 7.0);
}

// Ids come from a counter shared by the whole context, while names are numbered by the bots
// already in the room. After six bots in the first room, the second room's first bot is 1006 but
// again "Bot 1".
TEST_F(QueueInProcess, BotsTakeIdsAcrossRoomsAndNamesWithinTheirRoom) {
  LobbyPeer& watcher = Connect(1, 11);
  // Both rooms exist before the references below are taken; growing the container afterwards could
  // leave them dangling.
  ctx_.rooms.resize(2);
  Room& first = ctx_.rooms[0];
  first.id = 1;
  first.clients.push_back(RoomClient{});
  first.clients[0].client_id = 1;
  Room& second = ctx_.rooms[1];
  second.id = 2;
  second.clients.push_back(RoomClient{});
  ctx_.client_room[1] = 1;

  for (int i = 0; i < 6; ++i) AddBotToRoom(ctx_, first);
  AddBotToRoom(ctx_, second);

  struct Expected {
    std::int32_t id;
    const char* name;
    std::int32_t team, ship, weapon, avatar;
  };
  // Ships cycle through 1 to 5, weapons through 1 to 3 and avatars through 1 to 4, each at its own
  // pace. The sixth bot has wrapped to ship 1, weapon 3 and avatar 2.
  const std::vector<Expected> expected = {
      {1000, "Bot 1", 1, 1, 1, 1}, {1001, "Bot 2", 0, 2, 2, 2}, {1002, "Bot 3", 1, 3, 3, 3},
      {1003, "Bot 4", 0, 4, 1, 4}, {1004, "Bot 5", 1, 5, 2, 1}, {1005, "Bot 6", 0, 1, 3, 2},
  };
  ASSERT_EQ(first.bots.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const BotInfo& bot = first.bots[i];
    EXPECT_EQ(bot.bot_id, expected[i].id);
    EXPECT_EQ(bot.name, expected[i].name);
    EXPECT_EQ(bot.team, expected[i].team);
    EXPECT_EQ(bot.ship, expected[i].ship);
    EXPECT_EQ(bot.weapon, expected[i].weapon);
    EXPECT_EQ(bot.avatar, expected[i].avatar);
    // The OR is zero exactly when each of the three skins is zero.
    EXPECT_EQ(bot.skin | bot.weapon_skin | bot.avatar_skin, 0);
  }
  ASSERT_EQ(second.bots.size(), 1u);
  EXPECT_EQ(second.bots[0].bot_id, 1006);
  EXPECT_EQ(second.bots[0].name, "Bot 1");
  EXPECT_TRUE(Take(watcher).empty());  // adding a bot announces nothing
}

TEST_F(QueueInProcess, BotsStopAtMaxBotsAndAtMatchSize) {
  struct Case {
    int max_bots, match_size;
    std::size_t bots;
  };
  // The client's seat counts toward the match size but not toward max_bots. So {9, 3} leaves room
  // for 2 bots, {2, 10} stops at the bot limit, and with {9, 1} the client alone fills the room.
  for (const Case& c : {Case{2, 10, 2}, Case{9, 3, 2}, Case{0, 10, 0}, Case{9, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.max_bots << " " << c.match_size);
    ctx_.max_bots = c.max_bots;
    ctx_.match_size = c.match_size;
    Room room;
    room.clients.push_back(RoomClient{});
    // Twelve calls exceed both limits in each case, so calls on a full room are covered too and
    // must change nothing.
    for (int i = 0; i < 12; ++i) AddBotToRoom(ctx_, room);
    EXPECT_EQ(room.bots.size(), c.bots);
  }
}

TEST_F(QueueInProcess, QueueStepAddsOneBotPerIntervalAndReportsEverySecond) {
  LobbyPeer& p = Connect(1, 11);
  HandleQueueRequest(ctx_, PeerOf(p), 4, 0.0);
  ASSERT_EQ(ctx_.rooms.size(), 1u);
  EXPECT_EQ(Names(Take(p)), (std::vector<std::string>{"AddToQueue", "UpdateQueue"}));
  // Changing the interval after creation leaves the first fill time at 1.0 and affects the ones
  // computed from here on.
  ctx_.bot_fill_interval = 0.4;  // the room took next_bot_fill_at = 1.0 at creation
  Room& room = ctx_.rooms[0];
  EXPECT_EQ(room.next_bot_fill_at, 1.0);

  // Neither event is due: the fill time is 1.0, and the last report, sent by the request at 0.0,
  // is less than a second old.
  QueueStep(ctx_, room, 0.9);
  EXPECT_TRUE(Take(p).empty());
  // At 1.0 the fill and the one-second report fall due together, yet a single message goes out.
  QueueStep(ctx_, room, 1.0);  // a bot, and the report that goes with it
  EXPECT_EQ(room.bots.size(), 1u);
  EXPECT_DOUBLE_EQ(room.next_bot_fill_at, 1.4);
  auto got = Take(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, MakeUpdateQueueArgs(2, 10, 1, 1.0f));
  QueueStep(ctx_, room, 1.3);
  EXPECT_TRUE(Take(p).empty());
  // The bot due at 1.4 arrives now and brings its report, though only 0.5 s have passed since the
  // last one.
  QueueStep(ctx_, room, 1.5);
  EXPECT_EQ(room.bots.size(), 2u);
  EXPECT_EQ(Take(p).size(), 1u);

  // Without bots the fill time still moves on, and the report comes once a
  // second from the last one.
  ctx_.max_bots = 0;
  // The next fill time counts from the step that acted, not from the time it was due: 2.0 + 0.4 =
  // 2.4. The report of 1.5 is 0.5 s old, so nothing is sent.
  QueueStep(ctx_, room, 2.0);
  EXPECT_DOUBLE_EQ(room.next_bot_fill_at, 2.4);
  EXPECT_TRUE(Take(p).empty());
  QueueStep(ctx_, room, 2.5);
  EXPECT_DOUBLE_EQ(room.next_bot_fill_at, 2.9);
  got = Take(p);
  ASSERT_EQ(got.size(), 1u);
  // Setting max_bots to 0 keeps the two bots already seated: 1 client + 2 bots = 3 participants.
  EXPECT_EQ(got[0].args, MakeUpdateQueueArgs(3, 10, 1, 2.5f));
  EXPECT_EQ(room.last_queue_update, 2.5);
  EXPECT_EQ(room.phase, RoomPhase::Queue);
}

TEST_F(QueueInProcess, TheLastBotStartsTheSelection) {
  ctx_.match_size = 2;
  LobbyPeer& p = Connect(1, 11);
  HandleQueueRequest(ctx_, PeerOf(p), 1, 0.0);
  (void)Take(p);
  QueueStep(ctx_, ctx_.rooms[0], 1.0);
  EXPECT_EQ(ctx_.rooms[0].phase, RoomPhase::Selection);
  const auto names = Names(Take(p));
  // The selection may send more than is checked here; what matters is that the full queue is
  // reported before the room is entered.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "UpdateQueue");
  EXPECT_EQ(names[1], "EnterRoom");
}

// One client fills the room, so the request itself starts the selection without any QueueStep,
// after both queue messages have gone out with age 0.
TEST_F(QueueInProcess, MatchSizeOneStartsTheSelectionInTheRequest) {
  ctx_.match_size = 1;
  LobbyPeer& p = Connect(1, 11);
  HandleQueueRequest(ctx_, PeerOf(p), 2, 5.0);
  ASSERT_EQ(ctx_.rooms.size(), 1u);
  EXPECT_EQ(ctx_.rooms[0].phase, RoomPhase::Selection);
  const auto got = Take(p);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].name, "AddToQueue");
  EXPECT_EQ(got[0].args, MakeInt32Args(2));
  EXPECT_EQ(got[1].name, "UpdateQueue");
  EXPECT_EQ(got[1].args, MakeUpdateQueueArgs(1, 1, 1, 0.0f));
  EXPECT_EQ(got[2].name, "EnterRoom");
}

// Once the tenth seat moves room 1 out of the Queue phase, it takes no more requests, and client
// 11 opens room 2 for the same match type.
TEST_F(QueueInProcess, TheTenthClientStartsTheSelectionAndTheEleventhOpensANewRoom) {
  ctx_.max_bots = 0;
  for (std::int32_t c = 1; c <= 11; ++c) {
    LobbyPeer& p = Connect(c, 100 + c);
    HandleQueueRequest(ctx_, PeerOf(p), 1, 0.0);
  }
  ASSERT_EQ(ctx_.rooms.size(), 2u);
  EXPECT_EQ(ctx_.rooms[0].id, 1);
  EXPECT_EQ(ctx_.rooms[0].clients.size(), 10u);
  EXPECT_EQ(ctx_.rooms[0].phase, RoomPhase::Selection);
  EXPECT_EQ(ctx_.rooms[1].id, 2);
  EXPECT_EQ(ctx_.rooms[1].clients.size(), 1u);
  EXPECT_EQ(ctx_.rooms[1].phase, RoomPhase::Queue);
  EXPECT_EQ(ctx_.client_room.at(10), 1);
  EXPECT_EQ(ctx_.client_room.at(11), 2);
  // Teams alternate as the seats come in.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ctx_.rooms[0].clients[i].team, int(i % 2));
  // Index 3 is client 4, connected above with user id 100 + 4.
  EXPECT_EQ(ctx_.rooms[0].clients[3].user_id, 104);
}

TEST_F(QueueInProcess, SeatedClientInAMatchIsOfferedItAndLeavingQueueKeepsTheSeat) {
  LobbyPeer& p = Connect(1, 11);
  HandleQueueRequest(ctx_, PeerOf(p), 3, 0.0);
  Room& room = ctx_.rooms[0];
  room.phase = RoomPhase::Match;
  room.match_started = true;
  room.clients.push_back(RoomClient{});  // a second seat keeps the room once client 1 goes
  room.clients.back().client_id = 2;
  (void)Take(p);

  // A seated client's request during a match doesn't queue it. The offer and the requested type 5
  // are kept aside until the player answers.
  HandleQueueRequest(ctx_, PeerOf(p), 5, 1.0);
  EXPECT_EQ(ctx_.existing_match_offers.count(1), 1u);
  EXPECT_EQ(ctx_.existing_match_types.at(1), 5);
  auto got = Take(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "ExistingMatch");
  EXPECT_TRUE(got[0].args.empty());

  // This drops the pending offer and its match type together, but the seat in the running match
  // stays and the client gets no answer.
  HandleClientLeaveQueue(ctx_, PeerOf(p));
  EXPECT_TRUE(ctx_.existing_match_offers.empty());
  EXPECT_TRUE(ctx_.existing_match_types.empty());
  EXPECT_NE(FindSeat(ctx_.rooms[0], 1), nullptr);
  EXPECT_TRUE(Take(p).empty());

  ctx_.rooms[0].clients[0].ship = 7;
  HandleLpr(ctx_, PeerOf(p));
  got = Take(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "ATPR");
  // The 3 is the match type of the room being left, not the 5 asked for later. Ship 7 was set just
  // above; weapon and avatar were never chosen and stay -1.
  EXPECT_EQ(got[0].args, MakeATPRArgs(1, 7, -1, -1, 3, false));
  EXPECT_EQ(FindSeat(ctx_.rooms[0], 1), nullptr);
  EXPECT_EQ(ctx_.client_room.count(1), 0u);
}

}  // namespace
}  // namespace krv::test
