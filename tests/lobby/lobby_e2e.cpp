/*
 * Runs a real server process for a test and drives game clients against it, with waits on received
 * RPCs and on the server's log. StartServer has to come first, because it picks the port that the
 * clients are then built with. A login is confirmed from both sides: the replies reach the client,
 * and the client id is read back from the log line. The free functions at the end search or wait
 * on what one player has received.
 */
#include "lobby_e2e.h"

#include <cstring>

namespace krv::test {

std::int32_t ArgI32(const ReceivedRpc& rpc, std::size_t offset) {
  R reader(rpc.payload.data(), rpc.payload.size(), rpc.args_at + offset);
  return reader.int32();
}

float ArgF32(const ReceivedRpc& rpc, std::size_t offset) {
  const std::uint32_t bits = static_cast<std::uint32_t>(ArgI32(rpc, offset));
  float value = 0;
  // Copying the bits reinterprets them without breaking the aliasing rules; 0x40200000 becomes
  // 2.5.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void LobbyE2e::TearDown() {
  // A test may have stopped the server itself, or never started one; neither has an exit code left
  // to check here.
  if (server_.Running()) {
    EXPECT_EQ(server_.Stop(), 0);
  }
}

void LobbyE2e::StartServer(const std::vector<std::string>& options) {
  port_ = FreePort();
  // A failed ASSERT leaves only this function, so the calling test goes on unless it checks for
  // the failure.
  ASSERT_NE(port_, 0);
  std::vector<std::string> args = {"--no-http", "--port", std::to_string(port_)};
  args.insert(args.end(), options.begin(), options.end());
  ASSERT_TRUE(server_.Start(args)) << server_.Log();
}

bool LobbyE2e::Handshake(TestClient& client) { return client.Handshake(next_peer_num_++); }

std::int32_t LobbyE2e::LogInOn(TestClient& client, std::int64_t uid) {
  const std::string line_end = " uid=" + std::to_string(uid) + " known_session=";
  // Counted before the request goes out: the same uid may have logged in earlier, and its old line
  // must not satisfy the wait below. The text around the number keeps uid 10 from matching uid
  // 100.
  const int logins_before = server_.CountInLog(line_end);
  client.SendRpc("ClientLogin", LoginArgs(uid));
  EXPECT_TRUE(client.WaitRpc("PartySize").has_value()) << server_.Log();
  EXPECT_TRUE(client.WaitRpc("MinSoloLvl").has_value()) << server_.Log();
  EXPECT_TRUE(client.WaitRpc("MaintStatusUpdt").has_value()) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog(line_end, std::chrono::seconds(5), logins_before + 1));
  // "[krvserv] ClientLogin: clientId=%d uid=%lld known_session=%d"
  const std::string log = server_.Log();
  // The last match is the newest login of this uid; the search then runs backwards to the id on
  // that line.
  const std::size_t at = log.rfind(line_end);
  const std::size_t id_at = log.rfind("clientId=", at);
  std::int32_t id = -1;
  if (at != std::string::npos && id_at != std::string::npos) {
    // 9 is the length of "clientId=". In "clientId=12 uid=300 known_session=0", id_at is 0 and at
    // is 11, so two characters are taken: "12".
    id = std::stoi(log.substr(id_at + 9, at - id_at - 9));
  }
  EXPECT_GE(id, 1);
  return id;
}

TestClient& LobbyE2e::Connected() {
  // Each client is allocated on its own, so references handed out earlier survive the vector's
  // growth.
  clients_.push_back(std::make_unique<TestClient>(port_));
  TestClient& client = *clients_.back();
  EXPECT_TRUE(Handshake(client)) << server_.Log();
  return client;
}

TestClient& LobbyE2e::LoggedIn(std::int64_t uid) {
  TestClient& client = Connected();
  (void)LogInOn(client, uid);
  return client;
}

Player LobbyE2e::LogIn(std::int64_t uid) {
  Player player;
  player.uid = uid;
  player.client = std::make_unique<TestClient>(port_);
  EXPECT_TRUE(Handshake(*player.client)) << server_.Log();
  player.id = LogInOn(*player.client, uid);
  return player;
}

void LobbyE2e::Enqueue(const Player& player, std::int32_t match_type) {
  player->SendRpc("JPR", MakeInt32Args(match_type));
}

void LobbyE2e::Sync(TestClient& client) {
  client.SendRpc("PlayerStatus", Bytes(8, 0));
  ASSERT_TRUE(client.WaitRpc("PlayerStatus").has_value()) << server_.Log();
}

bool LobbyE2e::WaitLog(const std::string& line, int count, milliseconds limit) const {
  return server_.WaitForLog(line, limit, count);
}

void LobbyE2e::ExpectLog(const std::string& line, int count, milliseconds limit) const {
  EXPECT_TRUE(WaitLog(line, count, limit))
      << "missing " << count << "x \"" << line << "\" in:\n"
      << server_.Log();
}

std::vector<ReceivedRpc> Since(const Player& player, std::size_t from) {
  std::vector<ReceivedRpc> all = player->Received();
  // Starting at or past the end gives an empty list instead of an invalid iterator range.
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::size_t Find(const std::vector<ReceivedRpc>& rpcs, const std::string& name,
                 std::size_t from) {
  for (std::size_t i = from; i < rpcs.size(); ++i) {
    if (rpcs[i].name == name) return i;
  }
  return std::string::npos;
}

Bytes NextArgs(const Player& player, const std::string& name, milliseconds limit) {
  const auto rpc = player->WaitRpc(name, limit);
  if (!rpc) {
    ADD_FAILURE() << "client " << player.id << " did not get " << name;
    return {};
  }
  return rpc->ArgBytes();
}

bool AwaitRpc(const Player& player, const std::string& name, const Bytes& args,
              milliseconds limit) {
  // The deadline is fixed once, so RPCs with other arguments use up the limit rather than renew
  // it: after 3000 of 8000 ms, the next wait gets 5000.
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    const auto rpc = player->WaitRpc(name, left);
    if (!rpc) break;
    if (rpc->ArgBytes() == args) return true;
  }
  ADD_FAILURE() << "client " << player.id << " did not get " << name << " with the expected args";
  return false;
}

}  // namespace krv::test
