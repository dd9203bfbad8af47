// The operator's commands in process, through the send seam and a hand-set
// clock: a kick tells the client why and gives its seat up for good, an
// address ban disconnects that address and then drops its datagrams
// unanswered without a table entry until the ban's time is up, and a
// banned uid's login gets no client id.
#include "main/moderation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lobby/rpc_args.h"
#include "support/loop_harness.h"
#include "support/test_client.h"

namespace krv::test {
namespace {

ControlRequest Request(const std::string& line) {
  ControlRequest request;
  std::string error;
  EXPECT_TRUE(ParseControlLine(line, request, error)) << line << ": " << error;
  return request;
}

bool SentText(const std::vector<Bytes>& datagrams, const std::string& text) {
  return std::any_of(datagrams.begin(), datagrams.end(), [&](const Bytes& datagram) {
    return std::search(datagram.begin(), datagram.end(), text.begin(), text.end()) !=
           datagram.end();
  });
}

class Moderating : public ::testing::Test {
 protected:
  Moderating() {
    loop_.ctx.match_size = 2;
    loop_.ctx.max_bots = 0;
    loop_.ctx.selection_timeout = 30;
  }

  ScriptedClient& LogIn(std::uint16_t port, std::int64_t uid, std::uint8_t host = 1) {
    ScriptedClient& client = loop_.AddClient(port, host);
    client.Connect(static_cast<std::int32_t>(port));
    client.Establish();
    client.AckAll();
    client.SendRpc("ClientLogin", LoginArgs(uid));
    client.AckAll();
    loop_.Turn();
    return client;
  }

  Peer* PeerOf(const ScriptedClient& client) {
    return FindPeer(loop_.ctx.peers, client.addr());
  }

  ControlReply Run(const std::string& line) {
    return RunControlRequest(loop_.ctx, moderation_, Request(line), 0, wall_, nullptr);
  }

  LoopHarness loop_;
  Moderation moderation_;  // no file: the list lives in memory
  std::int64_t wall_ = 1800000000;
};

TEST_F(Moderating, KickSaysWhyAndGivesTheSeatUpForGood) {
  ScriptedClient& a = LogIn(41001, 7);
  ScriptedClient& b = LogIn(41002, 8);
  a.SendRpc("JPR", MakeInt32Args(2));
  b.SendRpc("JPR", MakeInt32Args(2));
  a.AckAll();
  b.AckAll();
  loop_.Turn();
  ASSERT_EQ(loop_.ctx.rooms.size(), 1u);
  ASSERT_EQ(loop_.ctx.rooms[0].phase, RoomPhase::Selection);
  const std::int32_t kicked = PeerOf(a)->client_id;
  const std::int32_t room_id = loop_.ctx.rooms[0].id;

  const ControlReply reply = Run("kick " + std::to_string(kicked) + " xingou no chat");
  EXPECT_TRUE(reply.ok) << reply.body;
  loop_.Turn();
  EXPECT_TRUE(SentText(a.Received(), "xingou no chat"));
  EXPECT_EQ(PeerOf(a), nullptr);
  ASSERT_EQ(loop_.ctx.rooms.size(), 1u);
  ASSERT_EQ(loop_.ctx.rooms[0].clients.size(), 1u);
  EXPECT_EQ(loop_.ctx.rooms[0].clients[0].client_id, PeerOf(b)->client_id);
  EXPECT_EQ(loop_.ctx.client_room.count(kicked), 0u);
  EXPECT_EQ(loop_.ctx.user_client.count(7), 0u);
  EXPECT_NE(PeerOf(b), nullptr);

  // Back at once (a kick is no ban), the player finds no seat to rejoin.
  a.Connect(41003);
  a.Establish();
  a.AckAll();
  a.SendRpc("ClientLogin", LoginArgs(7));
  a.SendRpc("JPR", MakeInt32Args(2));
  a.AckAll();
  loop_.Turn();
  ASSERT_NE(PeerOf(a), nullptr);
  EXPECT_NE(PeerOf(a)->client_id, kicked);
  const auto room = loop_.ctx.client_room.find(PeerOf(a)->client_id);
  ASSERT_NE(room, loop_.ctx.client_room.end());
  EXPECT_NE(room->second, room_id);
}

TEST_F(Moderating, KickOfAnUnknownClientIsRefused) {
  EXPECT_FALSE(Run("kick 99").ok);
  EXPECT_FALSE(Run("kick 127.0.0.9").ok);
}

TEST_F(Moderating, KickByAddressAndPortTakesThatPeerOnly) {
  ScriptedClient& a = LogIn(41011, 7);
  ScriptedClient& b = LogIn(41012, 8);
  EXPECT_TRUE(Run("kick 127.0.0.1:41011").ok);
  EXPECT_EQ(PeerOf(a), nullptr);
  EXPECT_NE(PeerOf(b), nullptr);
  EXPECT_TRUE(SentText(a.Received(), kKickReason));
}

TEST_F(Moderating, AddressBanDropsTrafficUntilItsTimeIsUp) {
  ScriptedClient& banned = LogIn(41021, 7, 2);
  ScriptedClient& other = LogIn(41022, 8);
  ASSERT_TRUE(Run("ban 127.0.0.2 1m flood").ok);
  EXPECT_EQ(PeerOf(banned), nullptr);
  EXPECT_TRUE(SentText(banned.Received(), "Banido: flood"));

  const std::size_t peers = PeerCount(loop_.ctx.peers);
  const std::size_t answers = banned.Received().size();
  banned.Connect(41023);
  loop_.Turn();
  EXPECT_EQ(banned.Received().size(), answers);
  EXPECT_EQ(PeerCount(loop_.ctx.peers), peers);
  EXPECT_EQ(loop_.ctx.metrics.datagrams_banned.load(), 1u);
  EXPECT_NE(PeerOf(other), nullptr);

  ControlMailbox mailbox;
  ModerationTurn(loop_.ctx, moderation_, mailbox, wall_ + 59, nullptr);
  banned.Connect(41024);
  EXPECT_EQ(banned.Received().size(), answers);
  ModerationTurn(loop_.ctx, moderation_, mailbox, wall_ + 60, nullptr);
  EXPECT_TRUE(moderation_.bans.empty());
  banned.Connect(41025);
  EXPECT_GT(banned.Received().size(), answers);
}

TEST_F(Moderating, BannedUidGetsNoClientIdAndLosesItsSeat) {
  ScriptedClient& player = LogIn(41031, 9);
  ASSERT_GE(PeerOf(player)->client_id, 0);
  ASSERT_TRUE(Run("ban uid:9 ofensivo").ok);
  EXPECT_EQ(PeerOf(player), nullptr);
  EXPECT_EQ(loop_.ctx.user_client.count(9), 0u);

  ScriptedClient& again = LogIn(41032, 9);
  ASSERT_NE(PeerOf(again), nullptr);
  EXPECT_EQ(PeerOf(again)->client_id, -1);
  ScriptedClient& someone = LogIn(41033, 10);
  EXPECT_GE(PeerOf(someone)->client_id, 0);

  EXPECT_TRUE(Run("unban uid:9").ok);
  EXPECT_FALSE(Run("unban uid:9").ok);
  again.SendRpc("ClientLogin", LoginArgs(9));
  again.AckAll();
  loop_.Turn();
  EXPECT_GE(PeerOf(again)->client_id, 0);
}

TEST_F(Moderating, BanAgainRenewsInsteadOfAddingAndListsShowIt) {
  ASSERT_TRUE(Run("ban 203.0.113.0/24 1h").ok);
  ASSERT_TRUE(Run("ban 203.0.113.0/24 2h outra vez").ok);
  ASSERT_EQ(moderation_.bans.size(), 1u);
  EXPECT_EQ(moderation_.bans[0].expires, wall_ + 7200);
  const ControlReply listed = Run("json bans");
  EXPECT_NE(listed.body.find("\"reason\":\"outra vez\""), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"seconds_left\":7200"), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace krv::test
