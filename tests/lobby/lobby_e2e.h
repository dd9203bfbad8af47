// End-to-end lobby tests: the real server binary on a free port with short
// timers, and game clients that speak the protocol to it over loopback.
// Clients come either kept by the fixture (Connected, LoggedIn) or handed
// to the test as a Player that knows its client id, read from the server's
// log. Every test that started the server expects it to exit cleanly when
// stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"
#include "lobby_values.h"
#include "protocol/protocol.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {

// The int32 (float) at `offset` of an RPC's arguments.
std::int32_t ArgI32(const ReceivedRpc& rpc, std::size_t offset);
float ArgF32(const ReceivedRpc& rpc, std::size_t offset);

// One game client that has logged in, with the client id it was given.
struct Player {
  std::unique_ptr<TestClient> client;
  std::int64_t uid = 0;
  std::int32_t id = -1;
  TestClient* operator->() const { return client.get(); }
};

class LobbyE2e : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the server without HTTP on a free port with these lobby options.
  void StartServer(const std::vector<std::string>& options = {});

  // A client that completed the handshake; the fixture keeps it.
  TestClient& Connected();
  // A client that completed the handshake and logged in as `uid`, its three
  // login replies consumed; the fixture keeps it.
  TestClient& LoggedIn(std::int64_t uid);
  // The same, handed to the test with its client id.
  Player LogIn(std::int64_t uid);
  // Queue request ("JPR") for the match type.
  static void Enqueue(const Player& player, std::int32_t match_type);
  // Sends a "PlayerStatus" query and waits for its answer: everything the
  // client sent before it has then been handled.
  void Sync(TestClient& client);

  // Whether the line is in the log already.
  bool LogHas(const std::string& line) const { return server_.CountInLog(line) > 0; }
  // Whether the line shows up `count` times in the log within the limit.
  bool WaitLog(const std::string& line, int count = 1,
               milliseconds limit = milliseconds(8000)) const;
  // The same as a check: a missing line fails the test, with the log.
  void ExpectLog(const std::string& line, int count = 1,
                 milliseconds limit = milliseconds(8000)) const;

  ServerProcess server_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;

 private:
  // Handshake of a fresh client under the next peer number.
  bool Handshake(TestClient& client);
  // Logs the client in and returns the client id the server gave it.
  std::int32_t LogInOn(TestClient& client, std::int64_t uid);

  std::int32_t next_peer_num_ = 1;
};

// The RPCs the player received from its `from`-th on.
std::vector<ReceivedRpc> Since(const Player& player, std::size_t from);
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

}  // namespace krv::test
