// The matchmaking queue through the real binary: rooms by match type, the
// "UpdateQueue" bytes with seat positions, bots arriving one per fill
// interval, repeated requests, and leaving with "ClientLeaveQueue" and "LPR".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

using Queue = LobbyE2e;

// The next "UpdateQueue" reporting this many participants; earlier ones
// (the once-a-second repeats) are consumed on the way.
std::optional<ReceivedRpc> WaitQueueUpdate(TestClient& client, std::int32_t participants) {
  for (int i = 0; i < 20; ++i) {
    auto update = client.WaitRpc("UpdateQueue");
    if (!update) return std::nullopt;
    if (ArgI32(*update, 12) == participants) return update;
  }
  return std::nullopt;
}

// Checks the 36 bytes of an "UpdateQueue" but its float, and returns that.
float ExpectQueueUpdate(const ReceivedRpc& update, std::int32_t participants,
                        std::int32_t match_size, std::int32_t position) {
  EXPECT_EQ(update.ArgBytes().size(), 36u);
  const std::vector<std::int32_t> expected = {1, 0, 0, participants, participants,
                                              match_size, 1, position};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ArgI32(update, 4 * i), expected[i]) << "int32 at offset " << 4 * i;
  }
  return ArgF32(update, 32);
}

Bytes LeaveAtpr(std::int32_t client_id, std::int32_t match_type) {
  Bytes out;
  AppendI32(out, client_id);
  out.push_back(0);
  for (int i = 0; i < 3; ++i) AppendI32(out, -1);
  AppendI32(out, match_type);
  return out;
}

TEST_F(Queue, ClientsOfOneMatchTypeShareARoomAndAnotherTypeGetsItsOwn) {
  StartServer({"--bots", "0", "--match-size", "4"});
  TestClient& first = LoggedIn(11);
  TestClient& second = LoggedIn(22);
  TestClient& other = LoggedIn(33);

  first.SendRpc("JPR", I32(1));
  const auto added = first.WaitRpc("AddToQueue");
  ASSERT_TRUE(added.has_value()) << server_.Log();
  EXPECT_EQ(added->ArgBytes(), I32(1));
  auto update = WaitQueueUpdate(first, 1);
  ASSERT_TRUE(update.has_value());
  const float first_age = ExpectQueueUpdate(*update, 1, 4, 1);
  EXPECT_GE(first_age, 0.0f);
  EXPECT_LT(first_age, 1.0f);
  EXPECT_TRUE(WaitLog("[krvserv] JPR entrou na fila: roomId=1 clientId=1 matchType=1 "
                      "participants=1/4\n"))
      << server_.Log();

  second.SendRpc("ClientJoinQueue", I32(1));
  ASSERT_TRUE(second.WaitRpc("AddToQueue").has_value());
  update = WaitQueueUpdate(second, 2);
  ASSERT_TRUE(update.has_value());
  const float second_age = ExpectQueueUpdate(*update, 2, 4, 2);
  EXPECT_GE(second_age, first_age);  // the age of the room, not of the seat
  update = WaitQueueUpdate(first, 2);
  ASSERT_TRUE(update.has_value());
  ExpectQueueUpdate(*update, 2, 4, 1);
  EXPECT_TRUE(WaitLog("[krvserv] JPR entrou na fila: roomId=1 clientId=2 matchType=1 "
                      "participants=2/4\n"))
      << server_.Log();

  other.SendRpc("JPR", I32(2));
  const auto other_added = other.WaitRpc("AddToQueue");
  ASSERT_TRUE(other_added.has_value());
  EXPECT_EQ(other_added->ArgBytes(), I32(2));
  update = WaitQueueUpdate(other, 1);
  ASSERT_TRUE(update.has_value());
  ExpectQueueUpdate(*update, 1, 4, 1);
  EXPECT_TRUE(WaitLog("[krvserv] JPR entrou na fila: roomId=2 clientId=3 matchType=2 "
                      "participants=1/4\n"))
      << server_.Log();

  // The rooms keep reporting once a second.
  update = WaitQueueUpdate(other, 1);
  ASSERT_TRUE(update.has_value());
  EXPECT_GE(ExpectQueueUpdate(*update, 1, 4, 1), 0.9f);
}

TEST_F(Queue, BotsArriveOnePerFillIntervalWithAnUpdateAfterEach) {
  StartServer({"--bots", "3", "--bot-fill-interval", "0.2"});
  TestClient& client = LoggedIn(11);
  client.SendRpc("JPR", I32(1));
  ASSERT_TRUE(client.WaitRpc("AddToQueue").has_value()) << server_.Log();

  // The age the room reports rides on the server's clock: it shows when each
  // bot came. The first comes one interval after the room was created.
  float previous_age = 0.0f;
  for (std::int32_t participants = 2; participants <= 4; ++participants) {
    SCOPED_TRACE(participants);
    const auto update = WaitQueueUpdate(client, participants);
    ASSERT_TRUE(update.has_value()) << server_.Log();
    const float age = ExpectQueueUpdate(*update, participants, 10, 1);
    EXPECT_GE(age, previous_age + 0.199f);
    previous_age = age;
  }
  const std::string bots[] = {
      "[krvserv] bot entrou na fila: roomId=1 botId=1000 team=1 participants=2/10\n",
      "[krvserv] bot entrou na fila: roomId=1 botId=1001 team=0 participants=3/10\n",
      "[krvserv] bot entrou na fila: roomId=1 botId=1002 team=1 participants=4/10\n",
  };
  for (const std::string& line : bots) EXPECT_TRUE(LogHas(line)) << server_.Log();

  // --bots 3 is the most the room takes; it keeps queuing, and bots are
  // never shown to anybody in this phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Sync(client);
  EXPECT_EQ(server_.CountInLog("bot entrou na fila"), 3);
  EXPECT_EQ(client.CountRpc("AddPlayer"), 0);
  EXPECT_EQ(client.CountRpc("EnterRoom"), 0);
}

TEST_F(Queue, ARepeatedRequestWhileQueuingTakesNoSecondSeat) {
  StartServer({"--bots", "0"});
  TestClient& client = LoggedIn(11);
  client.SendRpc("JPR", I32(1));
  ASSERT_TRUE(client.WaitRpc("AddToQueue").has_value()) << server_.Log();
  ASSERT_TRUE(WaitQueueUpdate(client, 1).has_value());

  client.SendRpc("JPR", I32(2));  // another match type is disregarded
  ASSERT_TRUE(WaitLog("[krvserv] JPR repetido: clientId=1 roomId=1 phase=0\n")) << server_.Log();
  const auto update = WaitQueueUpdate(client, 1);
  ASSERT_TRUE(update.has_value());
  ExpectQueueUpdate(*update, 1, 10, 1);
  client.SendRpc("ClientJoinQueue", I32(1));
  EXPECT_TRUE(WaitLog("[krvserv] JPR repetido: clientId=1 roomId=1 phase=0\n", 2));
  Sync(client);
  EXPECT_EQ(client.CountRpc("AddToQueue"), 1);
  EXPECT_EQ(server_.CountInLog("JPR entrou na fila"), 1);

  // The repeat opened no room of match type 2: the next request for it does.
  TestClient& other = LoggedIn(22);
  other.SendRpc("ClientJoinQueue", I32(2));
  EXPECT_TRUE(WaitLog("[krvserv] JPR entrou na fila: roomId=2 clientId=2 matchType=2 "
                      "participants=1/10\n"))
      << server_.Log();
}

TEST_F(Queue, LeavingWithClientLeaveQueueAndLpr) {
  StartServer({"--bots", "0"});
  TestClient& client = LoggedIn(11);
  TestClient& neighbour = LoggedIn(22);
  neighbour.SendRpc("JPR", I32(3));
  ASSERT_TRUE(neighbour.WaitRpc("AddToQueue").has_value()) << server_.Log();

  client.SendRpc("JPR", I32(3));
  ASSERT_TRUE(client.WaitRpc("AddToQueue").has_value());
  client.SendRpc("ClientLeaveQueue");
  auto atpr = client.WaitRpc("ATPR");
  ASSERT_TRUE(atpr.has_value()) << server_.Log();
  EXPECT_EQ(atpr->ArgBytes(), LeaveAtpr(1, 3));
  EXPECT_TRUE(WaitLog("[krvserv] ClientLeaveQueue: saída da fila/sala clientId=1\n"))
      << server_.Log();
  EXPECT_TRUE(LogHas("[krvserv] cliente 1 removido da sala 1\n")) << server_.Log();
  // The one left behind now holds the first position of a smaller room, and
  // is told nothing about the seat that went.
  ASSERT_TRUE(WaitQueueUpdate(neighbour, 2).has_value());
  const auto update = WaitQueueUpdate(neighbour, 1);
  ASSERT_TRUE(update.has_value());
  ExpectQueueUpdate(*update, 1, 10, 1);
  EXPECT_EQ(neighbour.CountRpc("RemovePlayer"), 0);

  // Without a room there is nothing to leave.
  client.SendRpc("ClientLeaveQueue");
  EXPECT_TRUE(WaitLog("[krvserv] ClientLeaveQueue: partida ativa preservada clientId=1\n"))
      << server_.Log();

  // Back into the same room, then out with "LPR".
  client.SendRpc("JPR", I32(3));
  ASSERT_TRUE(WaitLog("[krvserv] JPR entrou na fila: roomId=1 clientId=1 matchType=3 "
                      "participants=2/10\n"))
      << server_.Log();
  client.SendRpc("LPR");
  atpr = client.WaitRpc("ATPR");
  ASSERT_TRUE(atpr.has_value()) << server_.Log();
  EXPECT_EQ(atpr->ArgBytes(), LeaveAtpr(1, 3));
  EXPECT_TRUE(WaitLog("[krvserv] cliente 1 removido da sala 1\n", 2)) << server_.Log();

  // "LPR" without a room: no answer, nothing removed.
  client.SendRpc("LPR");
  Sync(client);
  EXPECT_EQ(client.CountRpc("ATPR"), 2);
  EXPECT_EQ(server_.CountInLog("removido da sala"), 2);
}

}  // namespace
}  // namespace krv::test
