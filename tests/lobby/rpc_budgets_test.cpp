// What one client may make the lobby do for it in a second: the RPCs that
// reach other players, the logins, the debug RPC that ends every match, and
// who pays when a broadcast would still crowd another player's send queue.
// On a lobby built in memory, at the test's own time.
#include <gtest/gtest.h>

#include "lobby_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

class RpcBudgets : public RoomHarness {
 protected:
  RpcBudgets() { ctx_.now = 100.0; }

  std::uint64_t Ignored(RpcIgnoredReason reason) const {
    return ctx_.metrics.rpcs_ignored.counts[static_cast<std::size_t>(reason)].load();
  }

  // The lines the calls wrote, but for those of the RPCs sent.
  std::string CallLogged(LobbyPeer& client, const std::string& name, const Bytes& args,
                         int times) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < times; ++i) Call(client, name, args);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::string refusals;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at + 1);
      if (line.find("] -> RPC ") == std::string::npos) refusals += line;
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return refusals;
  }
};

int Count(const std::vector<Rpc>& rpcs, const std::string& name) {
  int n = 0;
  for (const Rpc& rpc : rpcs) n += rpc.name == name ? 1 : 0;
  return n;
}

int CountLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// 300 "ClientSelectShip" at one instant reach the room 16 times; one line
// says so in the minute, and the next second brings a new allowance. The
// budget is the sender's: another player of the room still has its own.
TEST_F(RpcBudgets, BroadcastsBeyondTheSendersAllowanceAreIgnored) {
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& b = Connect(2, 102);
  NewRoom(RoomPhase::Selection, {1, 2}, 0);
  const std::string log = CallLogged(a, "ClientSelectShip", I32(3), 300);
  EXPECT_EQ(Count(Take(b), "SelectShip"), 16);
  EXPECT_EQ(log,
            "[krvserv] ClientSelectShip ignorado: mais de 16 RPCs de difusão por segundo do peer "
            "127.0.0.1:40000; 1 ignorados desde o último aviso\n");
  EXPECT_EQ(Ignored(RpcIgnoredReason::kBroadcastRate), 284u);

  Call(b, "ClientSelectWeapon", I32(2));
  EXPECT_EQ(Count(Take(a), "SelectWeapon"), 1);
  TakeAll();

  // Every kind of broadcasting RPC draws on the same allowance.
  ctx_.now = 100.9;
  EXPECT_EQ(CallLogged(a, "ClientReady", {}, 1), "");
  EXPECT_EQ(CallLogged(a, "JPR", I32(1), 1), "");
  EXPECT_TRUE(Take(b).empty());

  ctx_.now = 101.0;
  EXPECT_EQ(CallLogged(a, "ClientSelectShip", I32(4), 20), "");  // the minute is not over
  EXPECT_EQ(Count(Take(b), "SelectShip"), 16);
  ctx_.now = 161.0;
  EXPECT_EQ(CallLogged(a, "ClientSelectAvatar", I32(1), 17),
            "[krvserv] ClientSelectAvatar ignorado: mais de 16 RPCs de difusão por segundo do "
            "peer 127.0.0.1:40000; 290 ignorados desde o último aviso\n");
}

TEST_F(RpcBudgets, DebugEndMatchIsObeyedOnlyWithTheOption) {
  LobbyPeer& a = Connect(1, 101);
  LobbyPeer& other = ConnectAnonymous();
  const std::string log = CallLogged(other, "DebugEndMatch", {}, 260);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(log,
            "[krvserv] DebugEndMatch ignorado: RPCs de depuração desativados (--debug-rpcs) "
            "(peer 127.0.0.1:40001); 1 ignorados desde o último aviso\n");
  EXPECT_EQ(Ignored(RpcIgnoredReason::kDebugRpcsOff), 260u);
  EXPECT_EQ(Ignored(RpcIgnoredReason::kBroadcastRate), 0u);

  // With it, the sender's allowance still bounds what everyone is sent.
  ctx_.debug_rpcs = true;
  ctx_.now = 200.0;
  (void)CallLogged(other, "DebugEndMatch", {}, 260);
  EXPECT_EQ(Count(Take(a), "DebugEndMatch"), 16);
}

// A player whose queue is full: the RPC of another client that would have
// been broadcast to it drops that client instead, and nobody else is sent
// the rest of the RPC either. The server's own traffic overflows the queue
// as before, and drops the player that is not reading.
TEST_F(RpcBudgets, TheSenderPaysWhenABroadcastWouldOverflowAnotherQueue) {
  LobbyPeer& sender = Connect(1, 101);
  LobbyPeer& slow = Connect(2, 102);
  LobbyPeer& third = Connect(3, 103);
  NewRoom(RoomPhase::Selection, {2, 1, 3}, 0);
  SeatOf(1, 1).ready = true;  // the choice first withdraws readiness
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) {
    SendRpc(ctx_, PeerOf(slow), "FullRoomTimer", {});
  }
  TakeAll();

  const std::string log = CallLogged(sender, "ClientSelectShip", I32(3), 1);
  EXPECT_NE(log.find("o remetente client=1 peerNum=0 paga e é desconectado"), std::string::npos)
      << log;
  EXPECT_TRUE(PeerOf(sender).send_overflow);
  EXPECT_TRUE(PeerOf(sender).broadcast_overflow);
  EXPECT_FALSE(PeerOf(slow).send_overflow);
  EXPECT_EQ(ctx_.overflowed_peers, std::vector<std::string>{sender.key});
  EXPECT_TRUE(Take(slow).empty());
  EXPECT_TRUE(Take(third).empty());

  SendRpc(ctx_, PeerOf(slow), "FullRoomTimer", {});
  EXPECT_TRUE(PeerOf(slow).send_overflow);
  EXPECT_FALSE(PeerOf(slow).broadcast_overflow);
}

// Three logins a second per peer; what is beyond takes no client id. A
// login whose arguments do not read costs nothing.
TEST_F(RpcBudgets, LoginsBeyondAFewASecondPerPeerAreIgnored) {
  LobbyPeer& p = ConnectAnonymous();
  LobbyPeer& q = ConnectAnonymous();
  Call(p, "ClientLogin", Bytes(5, 0));
  std::string log;
  ::testing::internal::CaptureStderr();
  for (std::int64_t uid = 1; uid <= 85; ++uid) Call(p, "ClientLogin", LoginArgs(uid));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(PeerOf(p).user_id, 3);
  EXPECT_EQ(ctx_.next_client_id, 4);
  EXPECT_EQ(Count(Take(p), "PartySize"), 3);
  EXPECT_EQ(CountLines(log, "[krvserv] ClientLogin: clientId="), 3);
  EXPECT_EQ(CountLines(log, "ClientLogin ignorado"), 1);
  EXPECT_NE(log.find("[krvserv] ClientLogin ignorado: mais de 3 por segundo do peer "
                     "127.0.0.1:40000; 1 ignorados desde o último aviso\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Ignored(RpcIgnoredReason::kLoginRate), 82u);

  // Another peer has its own allowance; the first gets a new one a second on.
  Call(q, "ClientLogin", LoginArgs(500));
  EXPECT_EQ(PeerOf(q).user_id, 500);
  ctx_.now = 101.0;
  Call(p, "ClientLogin", LoginArgs(600));
  EXPECT_EQ(PeerOf(p).user_id, 600);
}

// At the largest id the counter wraps and skips whatever a peer, a seat
// held for rejoin or a bot still holds; the ids nobody holds any more are
// handed out again.
TEST_F(RpcBudgets, ClientIdsWrapPastEveryLiveHolder) {
  constexpr std::int32_t kLast = std::numeric_limits<std::int32_t>::max();
  Connect(1, 101);                              // a peer
  LobbyPeer& rejoining = Connect(3, 103);       // a seat held for rejoin
  NewRoom(RoomPhase::Selection, {3}, 0);
  Drop(rejoining);
  ctx_.bot_ids.insert(4);                       // a bot, as the wrapped bot counter might hold
  ctx_.next_client_id = kLast;
  LobbyPeer& p = ConnectAnonymous();
  std::vector<std::int32_t> ids;
  for (std::int64_t uid = 1000; uid < 1004; ++uid) {
    ctx_.now += 1.0;
    Call(p, "ClientLogin", LoginArgs(uid));
    ids.push_back(PeerOf(p).client_id);
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{kLast, 2, 5, 6}));
  // The ids the peer left behind on the way were forgotten with their uids.
  EXPECT_EQ(ctx_.user_client.count(1000), 0u);
  EXPECT_EQ(ctx_.user_client.at(1003), 6);
  EXPECT_EQ(ctx_.user_client.at(103), 3);

  // Bot ids skip the client ids held in the same way.
  Connect(kFirstBotId, 2000);
  ctx_.next_bot_id = kFirstBotId;
  const std::int32_t room = NewRoom(RoomPhase::Selection, {1}, 0);
  AddBotToRoom(ctx_, RoomOf(room));
  ASSERT_EQ(RoomOf(room).bots.size(), 1u);
  EXPECT_EQ(RoomOf(room).bots[0].bot_id, kFirstBotId + 1);
}

// The uid of a login without a seat is forgotten when its last session
// ends; a seat held for rejoin keeps it, so the player can come back.
TEST_F(RpcBudgets, TheUserIdMapForgetsALoginWhoseLastSessionEndsWithoutASeat) {
  LobbyPeer& seatless = ConnectAnonymous();
  Call(seatless, "ClientLogin", LoginArgs(7));
  const std::int32_t id = PeerOf(seatless).client_id;
  LobbyPeer& second = ConnectAnonymous();
  Call(second, "ClientLogin", LoginArgs(7));  // no seat: a new client id
  Drop(seatless);
  EXPECT_EQ(ctx_.user_client.at(7), PeerOf(second).client_id);
  Drop(second);
  EXPECT_TRUE(ctx_.user_client.empty());
  EXPECT_NE(id, -1);

  LobbyPeer& seated = Connect(9, 900);
  NewRoom(RoomPhase::Selection, {9}, 0);
  Drop(seated);
  EXPECT_EQ(ctx_.user_client.at(900), 9);
}

}  // namespace
}  // namespace krv::test
