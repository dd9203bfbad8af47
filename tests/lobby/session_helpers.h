// Shared pieces of the lobby's end-to-end tests: a server on a free port
// with short timers, logged-in test clients, and the argument bytes of the
// RPCs a client sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "support/process.h"
#include "support/test_client.h"

namespace krv::test {

inline Bytes Int32Args(std::int32_t value) {
  Bytes out;
  AppendI32(out, value);
  return out;
}

// "ClientLogin": uid, an opaque text, an int64 and two int32. Without the
// trailing int32 the call is one argument short.
inline Bytes LoginArgs(std::int64_t uid, bool complete = true) {
  Bytes out;
  AppendI64(out, uid);
  AppendString(out, "ticket");
  AppendI64(out, 0);
  AppendI32(out, 0);
  if (complete) AppendI32(out, 0);
  return out;
}

// The int32 at `offset` of an RPC's arguments.
inline std::int32_t ArgI32(const ReceivedRpc& rpc, std::size_t offset) {
  R reader(rpc.payload.data(), rpc.payload.size(), rpc.args_at + offset);
  return reader.int32();
}

inline float ArgF32(const ReceivedRpc& rpc, std::size_t offset) {
  const std::uint32_t bits = static_cast<std::uint32_t>(ArgI32(rpc, offset));
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class SessionE2E : public ::testing::Test {
 protected:
  // Starts the server without HTTP, with the lobby options given.
  void StartServer(std::vector<std::string> options = {}) {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> args = {"--no-http", "--port", std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(server_.Start(args)) << server_.Log();
  }
  void TearDown() override {
    if (server_.Running()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
  }

  // A client that completed the handshake.
  TestClient& Connected() {
    clients_.push_back(std::make_unique<TestClient>(port_));
    TestClient& client = *clients_.back();
    EXPECT_TRUE(client.Handshake(static_cast<std::int32_t>(100 + clients_.size())));
    return client;
  }
  // A client that completed the handshake and logged in with the uid; the
  // three login replies are consumed.
  TestClient& LoggedIn(std::int64_t uid) {
    TestClient& client = Connected();
    client.SendRpc("ClientLogin", LoginArgs(uid));
    EXPECT_TRUE(client.WaitRpc("PartySize").has_value()) << server_.Log();
    EXPECT_TRUE(client.WaitRpc("MinSoloLvl").has_value()) << server_.Log();
    EXPECT_TRUE(client.WaitRpc("MaintStatusUpdt").has_value()) << server_.Log();
    return client;
  }
  // Sends a "PlayerStatus" query and waits for its answer: everything the
  // client sent before it has then been handled.
  void Sync(TestClient& client) {
    client.SendRpc("PlayerStatus", Bytes(8, 0));
    ASSERT_TRUE(client.WaitRpc("PlayerStatus").has_value()) << server_.Log();
  }
  bool LogHas(const std::string& line) const { return server_.CountInLog(line) > 0; }
  bool WaitLog(const std::string& line, int count = 1) const {
    return server_.WaitForLog(line, std::chrono::seconds(5), count);
  }

  ServerProcess server_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

}  // namespace krv::test
