// A lobby without the process around it: one ServerCtx whose peers are real
// UDP sockets on loopback, rooms built seat by seat, RPCs handed to the
// dispatcher as the transport would, and everything the lobby sends read
// back off the sockets and decoded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lobby/internal.h"
#include "support/udp.h"

namespace krv::test {

struct Rpc {
  std::string name;
  Bytes args;
  bool operator==(const Rpc&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rpc& rpc);

Bytes I32(std::int32_t value);
Bytes Concat(std::initializer_list<Bytes> parts);
std::vector<std::string> Names(const std::vector<Rpc>& rpcs);

// One game client: its socket and how much of what was sent to it the test
// has read.
struct LobbyPeer {
  std::string key;
  std::int32_t client_id = -1;
  std::unique_ptr<UdpSocket> socket;
  std::size_t taken = 0;
};

class RoomHarness : public ::testing::Test {
 protected:
  RoomHarness();
  ~RoomHarness() override;

  // An established peer logged in as `client_id` / `user_id`.
  LobbyPeer& Connect(std::int32_t client_id, std::int64_t user_id);
  // A room in `phase` seating the clients in order (teams alternating) and
  // `bots` bots shaped as the queue makes them. Returns the room id.
  std::int32_t NewRoom(RoomPhase phase, const std::vector<std::int32_t>& clients, int bots,
                       std::int32_t match_type = 1);
  // One more seat for a connected client, as the queue would add it.
  void AddSeat(std::int32_t room_id, std::int32_t client_id);
  Room& RoomOf(std::int32_t room_id);
  bool RoomExists(std::int32_t room_id) const;
  RoomClient& SeatOf(std::int32_t room_id, std::int32_t client_id);

  // Hands one RPC to the lobby as coming from the client's peer.
  void Call(LobbyPeer& client, const std::string& name, const Bytes& args = {});
  // Ends the client's session as a drop of its peer does.
  void Drop(LobbyPeer& client);
  Peer& PeerOf(LobbyPeer& client);

  // Every RPC sent to the client since the last call, in send order.
  std::vector<Rpc> Take(LobbyPeer& client);
  void TakeAll();

  ServerCtx ctx_;

 private:
  std::vector<std::unique_ptr<LobbyPeer>> clients_;
};

}  // namespace krv::test
