// Many players at once through the real server: 24 game clients, each on a
// thread of its own and paced by the client itself, log in and queue
// together for rooms of three without bots; every room goes through the
// selection (choices, readiness) to the launch, and every player is sent
// the zone to connect to. With --quiet, two full rooms' road to their match
// leaves only the events in the log, a few lines a player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

constexpr int kPlayers = 24;
constexpr int kRoomSize = 3;
constexpr std::int32_t kMatchType = 1;
constexpr std::uint16_t kZonePort = 7100;
// Generous for a loaded machine; a healthy run takes a second or two.
constexpr milliseconds kStepWait{20000};

// What one player's thread saw; checked on the test's thread.
struct Outcome {
  std::string failed_at;  // empty when the player got through
  std::optional<std::int32_t> entered_match_type;
  Bytes begin_match_args;
};

void PlayOneMatch(std::uint16_t port, int index, Outcome& outcome) {
  TestClient client(port);
  if (!client.Handshake(1000 + index, kStepWait)) {
    outcome.failed_at = "handshake";
    return;
  }
  client.SendRpc("ClientLogin", LoginArgs(70000 + index));
  if (!client.WaitRpc("MaintStatusUpdt", kStepWait)) {
    outcome.failed_at = "login";
    return;
  }
  client.SendRpc("JPR", MakeInt32Args(kMatchType));
  const auto entered = client.WaitRpc("EnterRoom", kStepWait);
  if (!entered) {
    outcome.failed_at = "EnterRoom";
    return;
  }
  // The client id, three zero bytes, then the match type.
  outcome.entered_match_type = ArgI32(*entered, 7);
  client.SendRpc("ClientSelectShip", MakeInt32Args(1 + index % 5));
  client.SendRpc("ClientSelectWeapon", MakeInt32Args(1 + index % 3));
  client.SendRpc("ClientSelectAvatar", MakeInt32Args(index % 4));
  client.SendRpc("ClientReady");
  const auto begin = client.WaitRpc("BeginMatch", kStepWait);
  if (!begin) {
    outcome.failed_at = "BeginMatch";
    return;
  }
  outcome.begin_match_args = begin->ArgBytes();
}

class Load : public LobbyE2e {
 protected:
  // `count` players, each on its own thread, through to "BeginMatch".
  void PlayAll(int count, std::vector<Outcome>& outcomes) {
    outcomes.assign(static_cast<std::size_t>(count), Outcome{});
    std::vector<std::thread> players;
    for (int i = 0; i < count; ++i) {
      players.emplace_back(PlayOneMatch, port_, i, std::ref(outcomes[static_cast<std::size_t>(i)]));
    }
    for (std::thread& player : players) player.join();
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].failed_at, "") << "player " << i;
    }
  }
};

TEST_F(Load, TwentyFourPlayersFillEightRoomsAndAllReachTheirMatch) {
  StartServer({"--match-size", std::to_string(kRoomSize), "--bots", "0", "--selection-timeout",
               "20", "--launch-delay", "0.2", "--zone-port", std::to_string(kZonePort)});

  std::vector<Outcome> outcomes;
  PlayAll(kPlayers, outcomes);

  const Bytes expected = MakeBeginMatchArgs("Zone-MOBA", "127.0.0.1", kZonePort, kMatchType);
  for (int i = 0; i < kPlayers; ++i) {
    const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(outcome.entered_match_type, kMatchType) << "player " << i;
    EXPECT_EQ(outcome.begin_match_args, expected) << "player " << i;
  }
  constexpr int kRooms = kPlayers / kRoomSize;
  ExpectLog("clients=3 bots=0 participants=3 mode=zone\n", kRooms);
  EXPECT_EQ(server_.CountInLog("[krvserv] Partida iniciada: "), kRooms);
  // Every room launched because its players were ready, not on a timeout.
  EXPECT_EQ(server_.CountInLog("motivo=todos-ready"), kRooms);
}

// The whole road of every player: handshake, login, queue, the room's
// selection, choices, readiness, launch and "BeginMatch".
TEST_F(Load, QuietLeavesAtMostThreeLinesAPlayerForAMatchStart) {
  constexpr int kQuietPlayers = 20;
  constexpr int kFullRoom = 10;
  StartServer({"--quiet", "--match-size", std::to_string(kFullRoom), "--bots", "0",
               "--selection-timeout", "20", "--launch-delay", "0.2"});
  std::vector<Outcome> outcomes;
  PlayAll(kQuietPlayers, outcomes);
  ExpectLog("[krvserv] Partida iniciada: ", kQuietPlayers / kFullRoom);

  const std::string log = server_.Log();
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LE(lines, 3 * kQuietPlayers) << log;
  // The events are all there, and nothing per message or per RPC.
  EXPECT_EQ(server_.CountInLog("[krvserv] ConnectionEstablished peerNum="), kQuietPlayers);
  EXPECT_EQ(server_.CountInLog("[krvserv] ClientLogin: "), kQuietPlayers);
  EXPECT_EQ(server_.CountInLog("[krvserv] seleção iniciada: "), kQuietPlayers / kFullRoom);
  for (const char* detail : {"RPC ", "Connect peerNum=", "JPR entrou", "ClientReady"}) {
    EXPECT_EQ(server_.CountInLog(std::string("[krvserv] ") + detail), 0) << detail;
  }
}

}  // namespace
}  // namespace krv::test
