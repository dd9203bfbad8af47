/*
 * Runs a real server process and checks it through game clients and its log. StartServer must come
 * first, because it picks the port that each login connects to. LogIn then yields a player, whose
 * RPCs are read in two ways: Since looks back over the whole record, while NextArgs and AwaitRpc
 * wait for an RPC by name and use it up.
 */
#include "match_e2e_support.h"

#include <csignal>

namespace krv::test {

// Runs also when an assertion ends a test early, so the server is stopped then too.
LobbyE2e::~LobbyE2e() {
  if (server_.Running()) server_.Stop(SIGTERM);
}

void LobbyE2e::StartServer(const std::vector<std::string>& options) {
  port_ = FreePort();
  std::vector<std::string> args = {"--no-http", "--port", std::to_string(port_)};
  args.insert(args.end(), options.begin(), options.end());
  ASSERT_TRUE(server_.Start(args)) << server_.Log();
}

Player LobbyE2e::LogIn(std::int64_t uid) {
  Player player;
  player.uid = uid;
  player.client = std::make_unique<TestClient>(port_);
  // The leading space and the field after the number keep uid 4 from matching a line of uid 42.
  const std::string line_end = " uid=" + std::to_string(uid) + " known_session=";
  // A uid may log in more than once, so the wait below is for one line more than there were, not
  // for an old one.
  const int logins_before = server_.CountInLog(line_end);
  // The checks here are nonfatal because gtest's fatal ones need a function that returns void.
  EXPECT_TRUE(player->Handshake(next_peer_num_++)) << server_.Log();
  player->SendRpc("ClientLogin", LoginArgs(uid));
  EXPECT_TRUE(player->WaitRpc("MaintStatusUpdt").has_value()) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog(line_end, std::chrono::seconds(5), logins_before + 1));
  // "[krvserv] ClientLogin: clientId=%d uid=%lld known_session=%d"
  const std::string log = server_.Log();
  const std::size_t at = log.rfind(line_end);
  // From "clientId=7 uid=42 known_session=" this cuts out "7": `at` is the space before "uid" and
  // 9 is the length of "clientId=". If nothing matches, the id stays -1 and the check below fails.
  const std::size_t id_at = log.rfind("clientId=", at);
  if (at != std::string::npos && id_at != std::string::npos) {
    player.id = std::stoi(log.substr(id_at + 9, at - id_at - 9));
  }
  EXPECT_GE(player.id, 1);
  return player;
}

void LobbyE2e::Queue(const Player& player, std::int32_t match_type) {
  player->SendRpc("JPR", MakeInt32Args(match_type));
}

void LobbyE2e::ExpectLog(const std::string& line, int count, milliseconds limit) {
  EXPECT_TRUE(server_.WaitForLog(line, limit, count))
      << "missing " << count << "x \"" << line << "\" in:\n"
      << server_.Log();
}

std::vector<ReceivedRpc> Since(const Player& player, std::size_t from) {
  std::vector<ReceivedRpc> all = player->Received();
  // Keeps the iterator arithmetic below in range when fewer than `from` RPCs have come.
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::vector<std::string> NamesOf(const std::vector<ReceivedRpc>& rpcs) {
  std::vector<std::string> names;
  for (const ReceivedRpc& rpc : rpcs) names.push_back(rpc.name);
  return names;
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
  // One deadline covers all the waits: if the first RPC takes 3 s of 8, the next wait gets 5. An
  // RPC with other arguments is used up on the way, so a later wait will not find it.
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

Bytes Int32PairArgs(std::int32_t first, std::int32_t second) {
  Bytes args;
  AppendI32(args, first);
  AppendI32(args, second);
  return args;
}

RoomClient SeatShape(std::int32_t client_id, std::int32_t team) {
  RoomClient seat;
  seat.client_id = client_id;
  seat.team = team;
  return seat;
}

BotInfo BotShape(std::int32_t bot_id, std::int32_t n, std::int32_t team) {
  BotInfo bot;
  bot.bot_id = bot_id;
  bot.team = team;
  bot.name = "Bot " + std::to_string(n + 1);
  bot.ship = n % 5 + 1;
  bot.weapon = n % 3 + 1;
  bot.avatar = n % 4 + 1;
  return bot;
}

}  // namespace krv::test
