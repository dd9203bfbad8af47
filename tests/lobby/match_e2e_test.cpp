// The road from login to the zone address through the real server: one
// client whose room is filled by bots, several humans choosing in one room,
// and rooms of different match types running side by side.
#include <gtest/gtest.h>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

// What one player was sent, without the periodic "UpdateQueue" and
// "FullRoomTimer" reports (the first "FullRoomTimer" of the selection stays).
std::vector<ReceivedRpc> WithoutPeriodicReports(const std::vector<ReceivedRpc>& rpcs) {
  std::vector<ReceivedRpc> kept;
  // The first timer report carries the full timeout and can be compared exactly; the later ones
  // depend on when they were sent.
  bool timer_seen = false;
  for (const ReceivedRpc& rpc : rpcs) {
    if (rpc.name == "UpdateQueue") continue;
    if (rpc.name == "FullRoomTimer") {
      if (timer_seen) continue;
      timer_seen = true;
    }
    kept.push_back(rpc);
  }
  return kept;
}

void ExpectSequence(const std::vector<ReceivedRpc>& got, const std::vector<NamedRpc>& expected) {
  // The sizes must agree before the loop indexes both lists. A failure leaves only this helper,
  // and the calling test goes on.
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(Names(got));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name) << "at " << i;
    EXPECT_EQ(got[i].ArgBytes(), expected[i].args) << "at " << i << " " << got[i].name;
  }
}

// Takes its parameter through WithParamInterface because LobbyE2e already derives from
// ::testing::Test; TestWithParam would bring in that base a second time. The parameter is true for
// offline bots.
class WholeRoad : public LobbyE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeRoad, OneClientFromLoginToTheMatchWithBotsFillingTheRoom) {
  const bool offline = GetParam();
  // These values are tied to the expected road: 30 is its first timer value, 0.5 its ImminentTimer
  // and 7777 its zone port. Nine bots at 0.1 s fill the room in about a second.
  std::vector<std::string> options = {"--bot-fill-interval", "0.1", "--selection-timeout", "30",
                                      "--launch-delay",      "0.5", "--zone-port",         "7777"};
  if (offline) options.push_back("--offline-bots");
  StartServer(options);
  Player player = LogIn(42);
  // The expected bytes have client id 1 written into them, so any other id would make the whole
  // comparison meaningless.
  ASSERT_EQ(player.id, 1);
  // Taken after the login's answers and before queueing, so the road starts at "AddToQueue".
  const std::size_t mark = player->Received().size();
  Enqueue(player, 2);
  // The first timer report shows that the selection has begun, which is where the road places the
  // choices.
  ASSERT_TRUE(player->WaitRpc("FullRoomTimer", milliseconds(8000)));
  ExpectLog("[krvserv] seleção iniciada: roomId=1 participants=10/10 timeout=30.0s\n");

  // The road expects the answers in this order. No ops are chosen, yet it holds a SelectOps with
  // {0, 1} after "Ready": the server fills them in.
  player->SendRpc("ClientSelectShip", MakeInt32Args(3));
  player->SendRpc("ClientSelectWeapon", MakeInt32Args(2));
  player->SendRpc("ClientSelectAvatar", MakeInt32Args(1));
  player->SendRpc("ClientReady");
  const char* begin_name = offline ? "BeginOfflineBotMatch" : "BeginMatch";
  ASSERT_TRUE(player->WaitRpc(begin_name, milliseconds(8000))) << server_.Log();
  // The logged reason shows that readiness started the launch, not the 30 s timeout.
  ExpectLog("[krvserv] lançamento iminente: roomId=1 motivo=todos-ready delay=0.5s\n");
  ExpectLog(std::string("[krvserv] Partida iniciada: roomId=1 clients=1 bots=9 participants=10 "
                        "mode=") + (offline ? "offline-bots" : "zone") + "\n");

  const std::vector<ReceivedRpc> road = Since(player, mark);
  ExpectSequence(WithoutPeriodicReports(road), OneClientWithNineBotsRoad(offline));
  // One "UpdateQueue" at least per bot that joined before the selection.
  int updates = 0;
  // Only a lower bound is checked, since the number of periodic reports varies with timing.
  for (const ReceivedRpc& rpc : road) updates += rpc.name == "UpdateQueue" ? 1 : 0;
  EXPECT_GE(updates, 9);
}

// Bool() runs the test with false and true, named "Zone" and "Offline".
INSTANTIATE_TEST_SUITE_P(ZoneAndOfflineBots, WholeRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offline" : "Zone"; });

// Three humans, no bots: choices, readiness and the deadline.
class Humans : public LobbyE2e {
 protected:
  void SetUp() override {
    // With no bots the room fills only when the third human joins. The 4 s selection must outlast
    // all the choices a test sends, or the deadline's defaults would mix with them.
    StartServer({"--match-size", "3", "--bots", "0", "--selection-timeout", "4",
                 "--launch-delay", "0.3"});
    // Each login finishes before the next starts, which gives the ids 1, 2 and 3 in order.
    for (std::int64_t uid : {11, 12, 13}) players_.push_back(LogIn(uid));
    for (Player& p : players_) Enqueue(p, 1);
    for (Player& p : players_) ASSERT_TRUE(p->WaitRpc("FullRoomTimer", milliseconds(8000)));
    // Everything up to the first timer report lies before the mark, so seat announcements and the
    // opening "ATPR" are left out of what is compared from it.
    for (Player& p : players_) marks_.push_back(p->Received().size());
  }
  // Waits until every player got this RPC.
  void AwaitEveryone(const std::string& name, const Bytes& args) {
    // Each player gets a time limit of its own, and a miss is recorded as a failure without ending
    // the test.
    for (Player& p : players_) AwaitRpc(p, name, args);
  }
  std::vector<Player> players_;
  std::vector<std::size_t> marks_;
};

// Client 1 picks only a ship, client 2 picks everything and gets ready, and client 3 picks
// nothing. Two seats are therefore not ready when time runs out, and the deadline has to fill them
// in and launch.
TEST_F(Humans, EveryChoiceReachesEveryPlayerAndTheDeadlineLaunches) {
  Player& a = players_[0];
  Player& b = players_[1];
  Player& c = players_[2];
  ASSERT_EQ(std::vector<std::int32_t>({a.id, b.id, c.id}), (std::vector<std::int32_t>{1, 2, 3}));

  // The second seat is shown itself first (teams 0, 1, 0 in joining order).
  {
    const std::vector<ReceivedRpc> shown = b->Received();
    const std::size_t enter = Find(shown, "EnterRoom");
    ASSERT_NE(enter, std::string::npos);
    // Makes sure that the five entries read after "EnterRoom" exist.
    ASSERT_GE(shown.size(), enter + 6);
    // Client 2 and match type 1. The final 3 is not the match size: the two-seat rooms in the last
    // test expect it as well.
    EXPECT_EQ(shown[enter].ArgBytes(), MakeEnterRoomArgs(2, 1, 3));
    EXPECT_EQ(shown[enter + 1].ArgBytes(), MakeAddPlayerArgs(SeatShape(2, 1), "player"));
    EXPECT_EQ(shown[enter + 2].ArgBytes(), MakeAddPlayerArgs(SeatShape(1, 0), "player"));
    EXPECT_EQ(shown[enter + 3].ArgBytes(), MakeAddPlayerArgs(SeatShape(3, 0), "player"));
    // The flag is true at the start of the selection and false in the "ATPR" sent at launch.
    EXPECT_EQ(shown[enter + 4].ArgBytes(), MakeATPRArgs(2, -1, -1, -1, 1, true));
    EXPECT_EQ(shown[enter + 5].ArgBytes(), MakeTimerArgs(4.0f));
  }

  a->SendRpc("ClientSelectShip", MakeInt32Args(5));
  // Waiting here puts this choice ahead of those of client 2; messages from different clients have
  // no fixed order otherwise.
  AwaitEveryone("SelectShip", MakeSelectionArgs(1, 5));

  b->SendRpc("ClientSelectShip", MakeInt32Args(2));
  b->SendRpc("ClientSelectWeapon", MakeInt32Args(3));
  b->SendRpc("ClientSelectAvatar", MakeInt32Args(4));
  b->SendRpc("ClientSelectSkin", MakeInt32Args(7));
  b->SendRpc("ClientSelectWSkin", MakeInt32Args(8));
  b->SendRpc("ClientSelectASkin", MakeInt32Args(9));
  // The value comes first, then the slot: 10 in slot 0 gives {10, -1}, and 11 in slot 1 then gives
  // {10, 11}.
  b->SendRpc("ClientSelectOp", Concat({I32(10), I32(0)}));
  b->SendRpc("ClientSelectOp", Concat({I32(11), I32(1)}));
  // There are slots 0 and 1 only. This request and the boost for slot -1 bring no RPC, so 99
  // appears nowhere in the expected list.
  b->SendRpc("ClientSelectOp", Concat({I32(99), I32(2)}));
  b->SendRpc("ClientSelectBoost", Concat({I32(12), I32(1)}));
  b->SendRpc("ClientSelectBoost", Concat({I32(99), I32(-1)}));
  // A length byte and the text. The choice shows in the server's log but is not sent on to the
  // players.
  b->SendRpc("ClientSelectTech", {5, 'l', 'a', 's', 'e', 'r'});
  b->SendRpc("ClientReady");
  AwaitEveryone("Ready", MakeReadyArgs(2, true));
  ExpectLog("[krvserv] ClientSelectTech: clientId=2 tech=laser\n");
  ExpectLog("[krvserv] ClientReady: clientId=2 ready=true\n");

  // A ready player who changes a choice is first made not ready.
  b->SendRpc("ClientSelectWeapon", MakeInt32Args(6));
  // The earlier SelectWeapon with 3 is still waiting to be read; it is passed over until the one
  // with 6 comes.
  AwaitEveryone("SelectWeapon", MakeSelectionArgs(2, 6));

  // Readiness without a ship is refused, to the sender alone.
  c->SendRpc("ClientReady");
  ASSERT_TRUE(c->WaitRpc("ReadyFail"));
  b->SendRpc("ClientReady");
  // The first "Ready" was used up above, so this one can only be the answer to the second request.
  AwaitEveryone("Ready", MakeReadyArgs(2, true));

  for (Player& p : players_) ASSERT_TRUE(p->WaitRpc("BeginMatch", milliseconds(8000)));
  ExpectLog("[krvserv] lançamento iminente: roomId=1 motivo=timeout delay=0.3s\n");
  ExpectLog("[krvserv] Partida iniciada: roomId=1 clients=3 bots=0 participants=3 mode=zone\n");

  // What all three players must receive alike between the mark and the launch "ATPR". At the
  // deadline a seat gets defaults only for what it lacks: client 1 keeps ship 5, client 3 gets all
  // four, and client 2 gets none.
  const std::vector<NamedRpc> choices = {
      {"SelectShip", MakeSelectionArgs(1, 5)},
      {"SelectShip", MakeSelectionArgs(2, 2)},
      {"SelectWeapon", MakeSelectionArgs(2, 3)},
      {"SelectAvatar", MakeSelectionArgs(2, 4)},
      {"SelectSkin", {2, 0, 0, 0, 7, 0, 0, 0}},
      {"SelectWSkin", {2, 0, 0, 0, 8, 0, 0, 0}},
      {"SelectASkin", {2, 0, 0, 0, 9, 0, 0, 0}},
      {"SelectOps", MakeSelectionArrayArgs(2, {10, -1})},
      {"SelectOps", MakeSelectionArrayArgs(2, {10, 11})},
      {"SelectBoosts", MakeSelectionArrayArgs(2, {-1, 12})},
      {"Ready", MakeReadyArgs(2, true)},
      {"Ready", MakeReadyArgs(2, false)},
      {"SelectWeapon", MakeSelectionArgs(2, 6)},
      {"Ready", MakeReadyArgs(2, true)},
      // The deadline: defaults seat by seat, then readiness for the rest.
      {"SelectWeapon", MakeSelectionArgs(1, 1)},
      {"SelectAvatar", MakeSelectionArgs(1, 0)},
      {"SelectOps", MakeSelectionArrayArgs(1, {0, 1})},
      {"SelectShip", MakeSelectionArgs(3, 1)},
      {"SelectWeapon", MakeSelectionArgs(3, 1)},
      {"SelectAvatar", MakeSelectionArgs(3, 0)},
      {"SelectOps", MakeSelectionArrayArgs(3, {0, 1})},
      {"Ready", MakeReadyArgs(1, true)},
      {"Ready", MakeReadyArgs(3, true)},
      {"ImminentTimer", MakeTimerArgs(0.3f)},
  };
  // Ship, weapon and avatar of each player at launch. Client 2 has weapon 6, its later choice, not
  // 3.
  const std::int32_t loadouts[3][3] = {{5, 1, 0}, {2, 6, 4}, {1, 1, 0}};
  for (std::size_t i = 0; i < players_.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(players_[i].id));
    std::vector<ReceivedRpc> got;
    for (const ReceivedRpc& rpc : Since(players_[i], marks_[i])) {
      // Timer reports vary with timing and "ReadyFail" goes to one client, so without them the
      // three lists are the same.
      if (rpc.name != "FullRoomTimer" && rpc.name != "ReadyFail") got.push_back(rpc);
    }
    // Splits the record: the part before is common to all, while this RPC carries the player's own
    // id and loadout.
    const std::size_t atpr = Find(got, "ATPR");
    ASSERT_NE(atpr, std::string::npos);
    ExpectSequence({got.begin(), got.begin() + static_cast<std::ptrdiff_t>(atpr)}, choices);
    const auto& l = loadouts[i];
    EXPECT_EQ(got[atpr].ArgBytes(), MakeATPRArgs(players_[i].id, l[0], l[1], l[2], 1, false));
    EXPECT_EQ(Names(std::vector<ReceivedRpc>(got.begin() + static_cast<std::ptrdiff_t>(atpr) + 1,
                                             got.end())),
              (std::vector<std::string>{"AddPlayer", "AddPlayer", "AddPlayer", "BeginMatch"}));
    EXPECT_EQ(players_[i]->CountRpc("ReadyFail"), i == 2 ? 1 : 0);
  }
}

TEST_F(LobbyE2e, RoomsOfDifferentMatchTypesRunSideBySide) {
  // Each room holds one human and one bot. Neither human chooses anything, so both rooms launch by
  // the 0.5 s timeout.
  StartServer({"--match-size", "2", "--bots", "1", "--bot-fill-interval", "0.2",
               "--selection-timeout", "0.5", "--launch-delay", "0.2"});
  Player a = LogIn(21);
  Player b = LogIn(22);
  Enqueue(a, 1);
  Enqueue(b, 2);
  for (Player* p : {&a, &b}) {
    const Bytes begin = NextArgs(*p, "BeginMatch");
    // Two strings of 9 characters with their length bytes make 20, and two int32s bring it to 28.
    EXPECT_EQ(begin.size(), 28u);
  }
  // "EnterRoom" came before "BeginMatch" but can still be read, as waiting for one name leaves
  // RPCs of other names in place.
  EXPECT_EQ(NextArgs(a, "EnterRoom"), MakeEnterRoomArgs(a.id, 1, 3));
  EXPECT_EQ(NextArgs(b, "EnterRoom"), MakeEnterRoomArgs(b.id, 2, 3));
  for (const char* room : {"roomId=1", "roomId=2"}) {
    // Both room ids must appear, which shows that the two match types did not share a room.
    ExpectLog(std::string("[krvserv] lançamento iminente: ") + room + " motivo=timeout");
    ExpectLog(std::string("[krvserv] Partida iniciada: ") + room +
              " clients=1 bots=1 participants=2 mode=zone\n");
  }
}

}  // namespace
}  // namespace krv::test
