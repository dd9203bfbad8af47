// End-to-end lobby tests: the real server binary with short timers and
// game clients that speak the protocol over loopback. A Player is one game
// client that has logged in; its client id is read from the server's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"
#include "support/process.h"
#include "session_helpers.h"
#include "support/test_client.h"

namespace krv::test {

struct Player {
  std::unique_ptr<TestClient> client;
  std::int64_t uid = 0;
  std::int32_t id = -1;
  TestClient* operator->() const { return client.get(); }
};

class LobbyE2e : public ::testing::Test {
 protected:
  ~LobbyE2e() override;

  // Starts the server without HTTP on a free port with these lobby options.
  void StartServer(const std::vector<std::string>& options);

  // A new peer that completes the handshake and logs in as `uid`.
  Player LogIn(std::int64_t uid);
  // Queue request ("JPR") for the match type.
  static void Queue(const Player& player, std::int32_t match_type);

  // Waits for the line `count` times in the log (a missing line fails the
  // test, with the log attached).
  void ExpectLog(const std::string& line, int count = 1,
                 milliseconds limit = milliseconds(8000));

  ServerProcess server_;
  std::uint16_t port_ = 0;

 private:
  std::int32_t next_peer_num_ = 1;
};

// The RPCs the player received from its `from`-th on, and their names.
std::vector<ReceivedRpc> Since(const Player& player, std::size_t from);
std::vector<std::string> NamesOf(const std::vector<ReceivedRpc>& rpcs);
// Index of the first RPC of this name at or after `from`, or npos.
std::size_t Find(const std::vector<ReceivedRpc>& rpcs, const std::string& name,
                 std::size_t from = 0);
// Waits for the next RPC of this name and returns its argument bytes
// (empty, with a test failure, when it does not come).
Bytes NextArgs(const Player& player, const std::string& name,
               milliseconds limit = milliseconds(8000));

// Consumes RPCs of this name until one carries these arguments.
bool AwaitRpc(const Player& player, const std::string& name, const Bytes& args,
              milliseconds limit = milliseconds(8000));

Bytes Int32PairArgs(std::int32_t first, std::int32_t second);
// A seat as first announced: nothing chosen, not ready, on this team.
RoomClient SeatShape(std::int32_t client_id, std::int32_t team);
// The bot the queue adds as the n-th (0-based) bot of a room.
BotInfo BotShape(std::int32_t bot_id, std::int32_t n, std::int32_t team);

}  // namespace krv::test
