// What one client's flood does to the other players, through the real
// binary: a datagram of 260 "DebugEndMatch" or of 300 "ClientSelectShip"
// drops nobody; 200,000 sessions under ever new user ids leave the
// server's memory where it was; and client ids wrap past the largest one.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "lobby_e2e.h"
#include "support/sanitizers.h"
#include "support/udp.h"

namespace krv::test {
namespace {

// `count` copies of one RPC as consecutive reliable messages of the client
// on channel 17, in one datagram. The client's own numbering is left as it
// is: afterwards it only pings.
Bytes Flood(const TestClient& client, const std::string& name, const Bytes& args, int count) {
  Bytes out;
  std::uint16_t seq = client.NextSeq();
  for (int i = 0; i < count; ++i) {
    const Bytes message = MakeDataMsg(kMsgData, 17, seq++, MakeRpc(name, args));
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

class LobbyFloods : public LobbyE2e {
 protected:
  // Waits, a bounded while, until the server has caught up with everything
  // sent before: a pong comes back. Pings may be lost in a full socket
  // buffer, so several go.
  static bool CaughtUp(TestClient& witness) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (witness.Ping(milliseconds(1000))) return true;
    }
    return false;
  }

  // Every player still answers (a ping or its pong may be lost in a burst:
  // a few go), and nobody was dropped.
  void ExpectNobodyDropped(const std::vector<Player>& players) {
    for (const Player& player : players) {
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered; ++attempt) answered = player->Ping();
      EXPECT_TRUE(answered) << player.id;
    }
    EXPECT_EQ(server_.CountInLog("drop peer"), 0) << server_.Log().substr(0, 3000);
  }
};

TEST_F(LobbyFloods, ADatagramOf260DebugEndMatchDropsNobody) {
  for (const bool debug_rpcs : {false, true}) {
    SCOPED_TRACE(debug_rpcs ? "with --debug-rpcs" : "without --debug-rpcs");
    StartServer(debug_rpcs ? std::vector<std::string>{"--debug-rpcs"}
                           : std::vector<std::string>{});
    std::vector<Player> players;
    for (int i = 0; i < 40; ++i) players.push_back(LogIn(100 + i));
    players[0]->SendRaw(Flood(*players[0].client, "DebugEndMatch", {}, 260));
    ExpectLog("[krvserv] DebugEndMatch ignorado: ");
    ExpectNobodyDropped(players);
    for (const Player& player : players) {
      EXPECT_EQ(player->CountRpc("DebugEndMatch"), debug_rpcs ? 16 : 0) << player.id;
    }
    EXPECT_EQ(server_.Stop(), 0);
  }
}

TEST_F(LobbyFloods, ADatagramOf300ClientSelectShipDropsNobody) {
  StartServer({"--match-size", "4", "--bots", "0", "--selection-timeout", "30"});
  std::vector<Player> players;
  for (int i = 0; i < 4; ++i) {
    players.push_back(LogIn(200 + i));
    Enqueue(players.back(), 1);
  }
  ExpectLog("[krvserv] seleção iniciada: roomId=1 participants=4/4");
  players[0]->SendRaw(Flood(*players[0].client, "ClientSelectShip", MakeInt32Args(3), 300));
  ExpectLog("[krvserv] ClientSelectShip ignorado: mais de 16 RPCs de difusão por segundo");
  ExpectNobodyDropped(players);
  for (const Player& player : players) {
    ASSERT_TRUE(player->WaitRpc("SelectShip")) << player.id;
    EXPECT_LE(player->CountRpc("SelectShip"), 16) << player.id;
  }
}

// Sessions that each log in under a new user id and end without a seat: one
// datagram holds three (Connect, ConnectionEstablished, "ClientLogin",
// three times over, then Disconnect), and each of 420 addresses sends one
// about 38 times a second, below the rate limit: about 4 seconds. What a
// session leaves behind is given back when it ends.
TEST_F(LobbyFloods, MemoryStaysFlatOverSessionsUnderNewUserIds) {
  StartServer();
  constexpr int kSockets = 420;
  constexpr int kSessionsPerDatagram = 3;
  // A quarter in the sanitizer builds, which also leave the bound out:
  // AddressSanitizer's quarantine keeps what every session freed.
  constexpr bool kSanitized = kThreadSanitizer || kAddressSanitizer;
  constexpr int kSessions = kSanitized ? 50000 : 200000;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) sockets.push_back(std::make_unique<UdpSocket>());
  std::array<std::uint8_t, 16> identity{};
  const Bytes connect = MakeSystemMsg(kSysConnect, MakeConnectBody(1, identity));
  const Bytes established = MakeSystemMsg(kSysEstablished, {});
  const Bytes disconnect = MakeSystemMsg(kSysDisconnect, {});
  std::int64_t uid = 1000000;
  const auto datagram = [&] {
    Bytes out;
    for (int s = 0; s < kSessionsPerDatagram; ++s) {
      for (const Bytes* part : {&connect, &established}) out.insert(out.end(), part->begin(), part->end());
      const Bytes login = MakeDataMsg(kMsgData, 17, 1, MakeRpc("ClientLogin", LoginArgs(uid++)));
      out.insert(out.end(), login.begin(), login.end());
    }
    out.insert(out.end(), disconnect.begin(), disconnect.end());
    return out;
  };
  TestClient& witness = LoggedIn(7);
  long rss_before = 0;
  int sessions = 0;
  for (int round = 0; sessions < kSessions; ++round) {
    const auto started = Clock::now();
    for (const auto& socket : sockets) {
      socket->SendTo(port_, datagram());
      sessions += kSessionsPerDatagram;
    }
    if (round == 20) {
      // Past the first rounds, whatever the allocator keeps for the table's
      // high-water mark is taken.
      ASSERT_TRUE(CaughtUp(witness));
      rss_before = ResidentKiB(server_.pid());
    }
    std::this_thread::sleep_until(started + milliseconds(26));
  }
  ASSERT_TRUE(CaughtUp(witness));
  const long rss_after = ResidentKiB(server_.pid());
  ASSERT_GT(rss_before, 0);
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 4 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  }
}

// The server started with its client id counter two below the largest id:
// the third login takes the largest, the fourth wraps to 1, past nothing
// held; logins go on being answered.
TEST_F(LobbyFloods, ClientIdsWrapAtTheLargestId) {
  port_ = FreePort();
  ASSERT_TRUE(server_.Start({std::to_string(INT_MAX - 2), "--no-http", "--port",
                             std::to_string(port_)},
                            "", KRVSERV_HIGH_IDS_BINARY))
      << server_.Log();
  std::vector<Player> players;
  for (int i = 0; i < 5; ++i) players.push_back(LogIn(300 + i));
  EXPECT_EQ(players[0].id, INT_MAX - 2);
  EXPECT_EQ(players[2].id, INT_MAX);
  EXPECT_EQ(players[3].id, 1);
  EXPECT_EQ(players[4].id, 2);
  Enqueue(players[2], 1);
  ExpectLog("[krvserv] JPR entrou na fila: roomId=1 clientId=" + std::to_string(INT_MAX));
}

}  // namespace
}  // namespace krv::test
