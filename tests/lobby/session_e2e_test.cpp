// Login and the other session RPCs through the real binary: the login
// replies, client ids and the known-session rule with its eviction of the
// older peer, calls whose arguments do not read, and names nobody handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby_e2e.h"

namespace krv::test {
namespace {

using Session = LobbyE2e;

Bytes Hex(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

TEST_F(Session, LoginRepliesInOrder) {
  StartServer();
  TestClient& client = Connected();
  client.SendRpc("ClientLogin", LoginArgs(42));
  ASSERT_TRUE(WaitLog("[krvserv] ClientLogin: clientId=1 uid=42 known_session=0\n"))
      << server_.Log();
  const auto party = client.WaitRpc("PartySize");
  const auto level = client.WaitRpc("MinSoloLvl");
  const auto maint = client.WaitRpc("MaintStatusUpdt");
  ASSERT_TRUE(party && level && maint);
  EXPECT_EQ(party->ArgBytes(), Hex({0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(level->ArgBytes(), Hex({0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(maint->ArgBytes(), Hex({0x00}));
  EXPECT_LT(party->seq, level->seq);
  EXPECT_LT(level->seq, maint->seq);
  EXPECT_TRUE(WaitLog("[krvserv] -> RPC MaintStatusUpdt client=1 ch=17 "));
}

TEST_F(Session, KnownSessionKeepsTheClientIdWhileSeatedAndEvictsTheOlderPeer) {
  StartServer({"--bots", "0"});
  LoggedIn(42);  // client 1, never seated
  TestClient& seated = LoggedIn(42);
  ASSERT_TRUE(WaitLog("[krvserv] ClientLogin: clientId=2 uid=42 known_session=0\n"))
      << server_.Log();

  seated.SendRpc("JPR", I32(1));
  ASSERT_TRUE(seated.WaitRpc("AddToQueue").has_value()) << server_.Log();

  TestClient& returning = LoggedIn(42);
  ASSERT_TRUE(WaitLog("[krvserv] ClientLogin: clientId=2 uid=42 known_session=1\n"))
      << server_.Log();

  // The older peer of client 2 lost its session without being told: its
  // ping is answered as from a stranger.
  seated.SendPing(Bytes(8, 0x5a));
  const auto restarted = seated.WaitSystem(5);
  ASSERT_TRUE(restarted.has_value());
  Bytes reason = {0x10};
  const std::string text = "Server restarted";
  reason.insert(reason.end(), text.begin(), text.end());
  EXPECT_EQ(restarted->body, reason);
  // Client 1's peer is untouched.
  EXPECT_TRUE(clients_[0]->Ping());

  // The new peer owns the seat: its request finds it.
  returning.SendRpc("JPR", I32(1));
  EXPECT_TRUE(WaitLog("[krvserv] JPR repetido: clientId=2 roomId=1 phase=0\n")) << server_.Log();
  EXPECT_EQ(server_.CountInLog("JPR entrou na fila"), 1);

  // Once the seat is gone the uid no longer keeps its id.
  returning.SendRpc("LPR");
  ASSERT_TRUE(WaitLog("[krvserv] cliente 2 removido da sala 1\n")) << server_.Log();
  returning.SendRpc("ClientLogin", LoginArgs(42));
  EXPECT_TRUE(WaitLog("[krvserv] ClientLogin: clientId=3 uid=42 known_session=0\n"))
      << server_.Log();
}

TEST_F(Session, CallsWhoseArgumentsDoNotReadAreIgnored) {
  StartServer();
  TestClient& client = Connected();
  client.SendRpc("ClientLogin", LoginArgs(42, /*complete=*/false));
  client.SendRpc("ClientLogin", LoginArgs(0));
  client.SendRpc("ClientLogin", LoginArgs(-5));
  Bytes platform;
  AppendString(platform, "pc:0042");
  client.SendRpc("PlayerStatusByPlatformID", platform);  // trailing int32 missing
  client.SendRpc("PlayerStatus", Bytes(7, 0));
  client.SendRpc("FavoriteOptionsChanged", I32(3));
  client.SendRpc("MapPreferencesChanged", Hex({0x05, 'a', 'b'}));
  client.SendRpc("JPR", {});  // not logged in, and no match type either
  client.SendRpc("ClientJoinQueue", I32(1));  // not logged in
  Sync(client);

  EXPECT_EQ(client.CountRpc("PartySize"), 0);
  EXPECT_EQ(client.CountRpc("PlayerStatus"), 1);  // the one of Sync
  EXPECT_EQ(client.CountRpc("AddToQueue"), 0);
  const std::string log = server_.Log();
  EXPECT_EQ(log.find("ClientLogin:"), std::string::npos) << log;
  EXPECT_EQ(log.find("FavoriteOptionsChanged:"), std::string::npos) << log;
  EXPECT_EQ(log.find("MapPreferencesChanged:"), std::string::npos) << log;
  EXPECT_EQ(server_.CountInLog("[krvserv] JPR malformed ou sem login (peer 127.0.0.1:"), 1);
  EXPECT_EQ(log.find("entrou na fila"), std::string::npos) << log;

  // Nothing was handed out: the first complete login still gets client 1.
  client.SendRpc("ClientLogin", LoginArgs(42));
  EXPECT_TRUE(WaitLog("[krvserv] ClientLogin: clientId=1 uid=42 known_session=0\n"))
      << server_.Log();
  client.SendRpc("JPR", {});
  Sync(client);
  // The second in the same minute is counted, not written.
  EXPECT_EQ(server_.CountInLog("JPR malformed"), 1) << server_.Log();
  EXPECT_EQ(server_.Log().find("entrou na fila"), std::string::npos) << server_.Log();
}

TEST_F(Session, PlayerStatusAndPreferences) {
  StartServer();
  TestClient& client = Connected();
  Bytes uid;
  AppendI64(uid, 0x0102030405060708);
  client.SendRpc("PlayerStatus", uid);
  auto status = client.WaitRpc("PlayerStatus");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ArgBytes(),
            Hex({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));

  Bytes platform;
  AppendString(platform, "pc:0042");
  AppendI32(platform, 9);
  client.SendRpc("PlayerStatusByPlatformID", platform);
  status = client.WaitRpc("PlayerStatus");
  ASSERT_TRUE(status.has_value());
  Bytes expected;
  AppendI64(expected, -1);
  expected.push_back(0x00);
  expected.push_back(0x00);
  AppendString(expected, "pc:0042");
  AppendString(expected, "");
  EXPECT_EQ(status->ArgBytes(), expected);

  Bytes favorite = I32(3);
  AppendI32(favorite, -4);
  client.SendRpc("FavoriteOptionsChanged", favorite);
  EXPECT_TRUE(WaitLog("[krvserv] FavoriteOptionsChanged: clientId=-1 weapon=3 dragon=-4\n"))
      << server_.Log();
  Bytes map;
  AppendString(map, "arena,canyon");
  client.SendRpc("MapPreferencesChanged", map);
  EXPECT_TRUE(WaitLog("[krvserv] MapPreferencesChanged: arena,canyon\n")) << server_.Log();

  client.SendRpc("ClientLogin", LoginArgs(5));
  ASSERT_TRUE(client.WaitRpc("MaintStatusUpdt").has_value());
  client.SendRpc("FavoriteOptionsChanged", favorite);
  EXPECT_TRUE(WaitLog("[krvserv] FavoriteOptionsChanged: clientId=1 weapon=3 dragon=-4\n"))
      << server_.Log();
}

TEST_F(Session, NamesNobodyHandlesAreLogged) {
  StartServer();
  TestClient& client = LoggedIn(42);
  // Names the server sends, and near misses of handled ones.
  const std::vector<std::string> names = {"SelectOps", "ATPR",        "UpdateQueue",
                                          "AddToQueue", "clientlogin", "JPR ",
                                          "ClientLoginX", ""};
  for (const std::string& name : names) client.SendRpc(name, I32(1));
  Sync(client);
  for (const std::string& name : names) {
    EXPECT_EQ(server_.CountInLog("[krvserv] unhandled RPC " + name + "\n"), 1) << name;
  }
  EXPECT_EQ(client.CountRpc("AddToQueue"), 0);
  EXPECT_EQ(client.CountRpc("PartySize"), 1);
}

}  // namespace
}  // namespace krv::test
