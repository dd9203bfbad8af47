// Dropping out and coming back through the real server, in every phase: a
// dropped player's seat waits for the grace period, the returning player
// gets the room as it stands, and a running match is offered first.
#include <gtest/gtest.h>

#include <cstring>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

// On a fresh server client ids follow the order of login, so after Seat the player at index i has
// client id i + 1. The log lines and expected arguments in the tests rely on this.
class RejoinE2e : public LobbyE2e {
 protected:
  // Logs in one player per uid and queues them all for match type 1.
  std::vector<Player> Seat(std::initializer_list<std::int64_t> uids) {
    std::vector<Player> players;
    for (std::int64_t uid : uids) players.push_back(LogIn(uid));
    for (Player& p : players) Enqueue(p, 1);
    return players;
  }
  // Waits for the selection to be shown to every player.
  static void AwaitSelection(std::vector<Player>& players) {
    // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on with its next
    // statement.
    for (Player& p : players) ASSERT_TRUE(p->WaitRpc("FullRoomTimer", milliseconds(8000)));
  }
  // Drops the player's peer with a Disconnect and waits until the server
  // has handled it.
  void DropPeer(Player& player) {
    // Counted before disconnecting: taken afterwards, the count could already include this drop,
    // and the wait would then look for one line too many.
    const int before = server_.CountInLog("[krvserv] Disconnect peerNum=");
    player->Disconnect();
    ExpectLog("[krvserv] Disconnect peerNum=", before + 1);
  }
};

// In the queue phase a seat isn't held for a grace period, so the drop is logged as a removal and
// no "desconectado" line appears.
TEST_F(RejoinE2e, ADropWhileQueuingRemovesThePlayerAtOnce) {
  StartServer({"--match-size", "3", "--bots", "0"});
  std::vector<Player> players = Seat({31, 32});
  for (Player& p : players) ASSERT_TRUE(p->WaitRpc("AddToQueue"));
  DropPeer(players[0]);
  ExpectLog("[krvserv] cliente 1 removido da sala 1\n");
  EXPECT_EQ(server_.CountInLog("desconectado"), 0);

  // The room reports one participant from now on, and nobody was told of a
  // removed player.
  Bytes one_left;
  // These are the first 32 bytes of the update: 1, 0, 0, the participants twice, match size 3,
  // then 1 and the position. Player 2 has moved up from position 2 to 1.
  AppendI32(one_left, 1);
  AppendI32(one_left, 0);
  AppendI32(one_left, 0);
  AppendI32(one_left, 1);
  AppendI32(one_left, 1);
  AppendI32(one_left, 3);
  AppendI32(one_left, 1);
  AppendI32(one_left, 1);
  bool reported = false;
  // Updates sent before the drop may still be waiting to be read, so the loop passes over those
  // that don't match.
  for (int i = 0; i < 10 && !reported; ++i) {
    const auto update = players[1]->WaitRpc("UpdateQueue", milliseconds(3000));
    ASSERT_TRUE(update);
    const Bytes args = update->ArgBytes();
    // The last 4 bytes hold the room's age, which varies, and are left out. The size test comes
    // first so that the 32-byte range is never taken from a shorter message.
    reported = args.size() == 36 && Bytes(args.begin(), args.begin() + 32) == one_left;
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(players[1]->CountRpc("RemovePlayer"), 0);
}

// Back within the grace during the selection (false) or the launch (true).
class ReturnWithinGrace : public RejoinE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(ReturnWithinGrace, ThePlayerIsShownTheRoomAndTheOthersAreToldOfIt) {
  const bool launch = GetParam();
  // With 30 s for selection, launch and grace, the phase under test is meant to last until the
  // player is back.
  StartServer({"--match-size", "2", "--bots", "0", "--selection-timeout", "30",
               "--launch-delay", "30", "--rejoin-grace", "30"});
  std::vector<Player> players = Seat({41, 42});
  AwaitSelection(players);
  Player& a = players[0];
  players[1]->SendRpc("ClientSelectShip", MakeInt32Args(4));
  // Seeing the choice reach the other player proves that the server recorded ship 4 before the
  // drop, so the return must show it again.
  ASSERT_TRUE(AwaitRpc(a, "SelectShip", MakeSelectionArgs(2, 4)));
  RoomClient own = SeatShape(2, 1);
  RoomClient other = SeatShape(1, 0);
  own.ship = 4;
  if (launch) {
    // Player 2 already has ship 4, so only player 1 picks one here. With both ready, the launch
    // starts without waiting for the selection timeout.
    for (Player& p : players) {
      if (p.id == 1) p->SendRpc("ClientSelectShip", MakeInt32Args(1));
      p->SendRpc("ClientSelectWeapon", MakeInt32Args(1));
      p->SendRpc("ClientSelectAvatar", MakeInt32Args(1));
      p->SendRpc("ClientReady");
    }
    for (Player& p : players) ASSERT_TRUE(p->WaitRpc("ImminentTimer"));
    other.ship = 1;
    for (RoomClient* seat : {&own, &other}) {
      seat->weapon = seat->avatar = 1;
      // The clients sent no ops; 0 and 1 are what the server fills in.
      seat->ops = {0, 1};
      seat->ready = true;
    }
  }

  DropPeer(players[1]);
  // The others see the player removed at once, even though the server keeps the seat for the grace
  // period.
  EXPECT_EQ(NextArgs(a, "RemovePlayer"), MakeInt32Args(2));
  ExpectLog(std::string("[krvserv] cliente 2 desconectado da sala 1 (fase=") +
            (launch ? "2" : "1") + ", grace=30.0s)\n");

  Player back = LogIn(42);
  // The uid leads back to the old client id on a new connection, and that id is what ties the
  // player to the seat.
  EXPECT_EQ(back.id, 2);
  ExpectLog("[krvserv] ClientLogin: clientId=2 uid=42 known_session=1\n");
  // Marked after the login and before the queue request, so that the list checked below leaves out
  // the login's own messages.
  const std::size_t mark = back->Received().size();
  Enqueue(back, 1);
  const char* timer_name = launch ? "ImminentTimer" : "FullRoomTimer";
  // The timer closes the sequence, so once it has arrived the messages before it can be compared
  // as a complete list.
  ASSERT_TRUE(back->WaitRpc(timer_name));
  ExpectLog(std::string("[krvserv] cliente 2 retomou a sala 1 (fase=") + (launch ? "2" : "1") +
            ")\n");

  const std::vector<ReceivedRpc> got = Since(back, mark);
  // The returning player's own seat is shown first, then the other one, although player 1 sits
  // ahead in the room.
  ASSERT_EQ(Names(got), (std::vector<std::string>{"EnterRoom", "AddPlayer", "AddPlayer",
                                                    "ATPR", timer_name}));
  EXPECT_EQ(got[0].ArgBytes(), MakeEnterRoomArgs(2, 1, 3));
  EXPECT_EQ(got[1].ArgBytes(), MakeAddPlayerArgs(own, "player"));
  EXPECT_EQ(got[2].ArgBytes(), MakeAddPlayerArgs(other, "player"));
  // The choices made before the drop come back: in the launch case ship 4, weapon 1 and avatar 1.
  EXPECT_EQ(got[3].ArgBytes(), MakeATPRArgs(2, 4, own.weapon, own.avatar, 1, true));
  const Bytes timer = got[4].ArgBytes();
  ASSERT_EQ(timer.size(), 5u);
  EXPECT_EQ(timer[0], 1);
  float seconds = 0;
  // The payload is one byte followed by a float, which therefore starts at offset 1. Copying it
  // avoids an unaligned read.
  std::memcpy(&seconds, timer.data() + 1, sizeof seconds);
  EXPECT_GT(seconds, 0.0f);
  // Below the full 30 s: the player gets the time remaining, not a restarted timer.
  EXPECT_LT(seconds, 30.0f);
  // This undoes the "RemovePlayer" that the other player received at the drop.
  EXPECT_TRUE(AwaitRpc(a, "AddPlayer", MakeAddPlayerArgs(own, "player")));
}

INSTANTIATE_TEST_SUITE_P(SelectionAndLaunch, ReturnWithinGrace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Launch" : "Selection"; });

class MatchRejoin : public RejoinE2e {
 protected:
  // Two players reach their match; the second drops and logs in again on a
  // new peer, and its queue request is answered with "ExistingMatch".
  void SetUp() override {
    // Nobody chooses or gets ready in this fixture. The selection runs out after 0.5 s, the server
    // fills in the choices, and the match begins 0.1 s later.
    StartServer({"--match-size", "2", "--bots", "0", "--selection-timeout", "0.5",
                 "--launch-delay", "0.1"});
    players_ = Seat({51, 52});
    for (Player& p : players_) ASSERT_TRUE(p->WaitRpc("BeginMatch", milliseconds(8000)));
    DropPeer(players_[1]);
    // Reading this message here matters to the declining test, which expects a second one for the
    // same player.
    EXPECT_EQ(NextArgs(players_[0], "RemovePlayer"), MakeInt32Args(2));
    ExpectLog("[krvserv] cliente 2 desconectado da sala 1 (fase=3, grace=900.0s)\n");
    back_ = LogIn(52);
    ASSERT_EQ(back_.id, 2);
    // Type 5 differs from the room's type 1, so a declined offer shows which of the two the server
    // queues the player for.
    Enqueue(back_, 5);
    ASSERT_TRUE(back_->WaitRpc("ExistingMatch"));
    ExpectLog("[krvserv] ExistingMatch enviado: clientId=2 roomId=1\n");
    // Set after the offer, so Since(back_, mark_) begins with the server's reaction to the answer.
    mark_ = back_->Received().size();
  }
  std::vector<Player> players_;
  Player back_;
  std::size_t mark_ = 0;
};

// In the match phase the return skips "EnterRoom", "ATPR" and the timer. The player is told its
// own id, shown the seats and sent straight to the zone with "BeginMatch".
TEST_F(MatchRejoin, AcceptingSendsThePlayerBackToTheZone) {
  back_->SendRpc("ClientRejoin", {1});
  ASSERT_TRUE(back_->WaitRpc("BeginMatch"));
  ExpectLog("[krvserv] cliente 2 retomou a sala 1 (fase=3)\n");
  // Filled in at the deadline: ship 1, weapon 1, avatar 0, ops 0 and 1.
  const auto seat = [](std::int32_t id, std::int32_t team) {
    RoomClient s = SeatShape(id, team);
    s.ship = s.weapon = 1;
    s.avatar = 0;
    s.ops = {0, 1};
    s.ready = true;
    return s;
  };
  const std::vector<ReceivedRpc> got = Since(back_, mark_);
  ASSERT_EQ(Names(got), (std::vector<std::string>{"LocalPlayer", "AddPlayer", "AddPlayer",
                                                    "BeginMatch"}));
  EXPECT_EQ(got[0].ArgBytes(), MakeInt32Args(2));
  EXPECT_EQ(got[1].ArgBytes(), MakeAddPlayerArgs(seat(2, 1), "player"));
  EXPECT_EQ(got[2].ArgBytes(), MakeAddPlayerArgs(seat(1, 0), "player"));
  EXPECT_EQ(got[3].ArgBytes(), MakeBeginMatchArgs("Zone-MOBA", "127.0.0.1", 6112, 1));
  EXPECT_TRUE(AwaitRpc(players_[0], "AddPlayer", MakeAddPlayerArgs(seat(2, 1), "player")));
}

// The answer byte 0 frees the seat in room 1, and the request held back by the offer is then
// carried out: type 5 has no room yet, so room 2 opens.
TEST_F(MatchRejoin, DecliningGivesUpTheSeatAndQueuesForTheNewMatchType) {
  back_->SendRpc("ClientRejoin", {0});
  ASSERT_TRUE(back_->WaitRpc("UpdateQueue"));
  ExpectLog("[krvserv] cliente 2 removido da sala 1\n");
  ExpectLog("[krvserv] JPR entrou na fila: roomId=2 clientId=2 matchType=5 participants=1/2\n");
  EXPECT_EQ(Names(Since(back_, mark_)),
            (std::vector<std::string>{"AddToQueue", "UpdateQueue"}));
  EXPECT_EQ(Since(back_, mark_)[0].ArgBytes(), MakeInt32Args(5));
  // The drop's message was consumed in SetUp; this second one comes from giving up the seat.
  EXPECT_EQ(NextArgs(players_[0], "RemovePlayer"), MakeInt32Args(2));
}

// The expiring seat still counts while a substitute is considered. Three seats at match size 3
// leave no space for a bot, so the seat simply disappears.
TEST_F(RejoinE2e, AtTheMatchSizeAnExpiredSeatIsNotReplaced) {
  // Two bots are allowed, so the bot limit isn't what prevents a replacement, and the 60 s fill
  // interval keeps the ordinary queue filling out of the result.
  StartServer({"--match-size", "3", "--bots", "2", "--bot-fill-interval", "60",
               "--selection-timeout", "30", "--rejoin-grace", "1"});
  std::vector<Player> players = Seat({61, 62, 63});
  AwaitSelection(players);
  DropPeer(players[2]);
  ExpectLog("[krvserv] expirou rejoin do cliente 3 na sala 1\n", 1, milliseconds(5000));
  EXPECT_EQ(server_.CountInLog("substituída"), 0);
  EXPECT_EQ(server_.CountInLog("bot entrou"), 0);
  for (int i = 0; i < 2; ++i) {
    // The one removal was sent at the drop; the expiry doesn't announce it again.
    EXPECT_EQ(players[i]->CountRpc("RemovePlayer"), 1);
    EXPECT_EQ(players[i]->CountRpc("AddPlayer"), 3);  // the selection's snapshot only
  }
  // The seat is gone: the same uid now gets a new client id.
  EXPECT_EQ(LogIn(63).id, 4);
}

// Two seats must go for a bot to come. Player 3 leaves, which brings the room to 2 of 3, and when
// player 2's grace ends the room is below its size even with the expiring seat counted.
TEST_F(RejoinE2e, BelowTheMatchSizeABotTakesTheExpiredSeat) {
  StartServer({"--match-size", "3", "--bots", "1", "--bot-fill-interval", "60",
               "--selection-timeout", "30", "--launch-delay", "30", "--rejoin-grace", "1"});
  std::vector<Player> players = Seat({71, 72, 73});
  AwaitSelection(players);
  for (Player& p : players) {
    p->SendRpc("ClientSelectShip", MakeInt32Args(1));
    p->SendRpc("ClientSelectWeapon", MakeInt32Args(1));
    p->SendRpc("ClientSelectAvatar", MakeInt32Args(1));
    p->SendRpc("ClientReady");
  }
  for (Player& p : players) ASSERT_TRUE(p->WaitRpc("ImminentTimer"));
  ExpectLog("[krvserv] lançamento iminente: roomId=1 motivo=todos-ready delay=30.0s\n");

  // Leaving during the launch brings no bot; the room is below its size.
  players[2]->SendRpc("LPR");
  ExpectLog("[krvserv] cliente 3 removido da sala 1\n");
  // Consuming this removal lets the next NextArgs read the one for player 2.
  EXPECT_EQ(NextArgs(players[0], "RemovePlayer"), MakeInt32Args(3));
  EXPECT_EQ(server_.CountInLog("bot entrou"), 0);

  DropPeer(players[1]);
  EXPECT_EQ(NextArgs(players[0], "RemovePlayer"), MakeInt32Args(2));
  ExpectLog("[krvserv] vaga do cliente 2 substituída por bot 1000\n", 1, milliseconds(5000));
  ExpectLog("[krvserv] expirou rejoin do cliente 2 na sala 1\n");
  // Seats on teams 0 and 1 when the bot comes: it joins team 0.
  EXPECT_TRUE(AwaitRpc(players[0], "AddPlayer", MakeBotAddPlayerArgs(BotShape(1000, 0, 0))));
  // One removal for the player who left and one for the player who dropped; replacing the seat
  // adds none.
  EXPECT_EQ(players[0]->CountRpc("RemovePlayer"), 2);
  const std::string log = server_.Log();
  // The bot is seated before the old seat is erased. An absent line would make find return npos,
  // the largest value, so the ExpectLog calls above are what prove that the second line exists.
  EXPECT_LT(log.find("substituída por bot 1000"), log.find("expirou rejoin do cliente 2"));
}

// The same uid logs in while its first peer is still connected. The seat passes to the new peer on
// the queue request, so the other player sees an "AddPlayer" with no removal before it.
TEST_F(RejoinE2e, ANewPeerThatLogsInFirstTakesTheSeatWithoutADrop) {
  StartServer({"--match-size", "2", "--bots", "0", "--selection-timeout", "30"});
  std::vector<Player> players = Seat({81, 82});
  AwaitSelection(players);
  Player& a = players[0];

  Player second = LogIn(82);
  EXPECT_EQ(second.id, 2);
  ExpectLog("[krvserv] ClientLogin: clientId=2 uid=82 known_session=1\n");
  const std::size_t mark = second->Received().size();
  Enqueue(second, 1);
  ASSERT_TRUE(second->WaitRpc("FullRoomTimer"));
  ExpectLog("[krvserv] cliente 2 retomou a sala 1 (fase=1)\n");
  EXPECT_EQ(Names(Since(second, mark)),
            (std::vector<std::string>{"EnterRoom", "AddPlayer", "AddPlayer", "ATPR",
                                      "FullRoomTimer"}));
  EXPECT_TRUE(AwaitRpc(a, "AddPlayer", MakeAddPlayerArgs(SeatShape(2, 1), "player")));

  // The evicted peer leaving later is nobody's drop.
  DropPeer(players[1]);
  // A choice sent from the new peer after the old one's disconnect still reaches the other player,
  // which shows that the seat stayed bound to the new peer.
  second->SendRpc("ClientSelectShip", MakeInt32Args(2));
  ASSERT_TRUE(AwaitRpc(a, "SelectShip", MakeSelectionArgs(2, 2)));
  EXPECT_EQ(server_.CountInLog("desconectado"), 0);
  EXPECT_EQ(a->CountRpc("RemovePlayer"), 0);
}

// Leaving empties room 1, so queuing again opens room 2. The session must outlive that departure,
// or the later login with uid 91 would not lead back to client 1 and its seat.
TEST_F(RejoinE2e, APlayerWhoLeftTheQueueAndQueuedAgainCanStillComeBack) {
  StartServer({"--match-size", "2", "--bots", "0", "--selection-timeout", "30"});
  Player a = LogIn(91);
  Enqueue(a, 1);
  a->SendRpc("ClientLeaveQueue");
  ExpectLog("[krvserv] ClientLeaveQueue: saída da fila/sala clientId=1\n");
  Enqueue(a, 1);  // the same session, no new login
  Player b = LogIn(92);
  Enqueue(b, 1);
  // The drop has to wait for the selection, since during the queue phase it would remove the seat
  // at once and leave nothing to return to.
  ASSERT_TRUE(a->WaitRpc("FullRoomTimer"));
  DropPeer(a);
  ExpectLog("[krvserv] cliente 1 desconectado da sala 2 (fase=1, grace=900.0s)\n");

  Player back = LogIn(91);
  EXPECT_EQ(back.id, 1);
  Enqueue(back, 1);
  ASSERT_TRUE(back->WaitRpc("EnterRoom"));
  ExpectLog("[krvserv] cliente 1 retomou a sala 2 (fase=1)\n");
}

}  // namespace
}  // namespace krv::test
