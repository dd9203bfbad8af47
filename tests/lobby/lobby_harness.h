// A lobby without the process around it: one ServerCtx whose sink records
// every datagram and whose clock is the test's (ctx_.now), peers at their own
// loopback addresses, rooms built seat by seat, RPCs handed to the
// dispatcher (or to a handler directly) as the transport would, and
// everything the lobby sends decoded from the recording.
//
// What Take() returns is exactly what the lobby sent to that peer since the
// last Take(), in send order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lobby/internal.h"
#include "lobby_values.h"
#include "support/recorder_sink.h"

namespace krv::test {

struct Rpc {
  std::string name;
  Bytes args;
  bool operator==(const Rpc&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rpc& rpc);

// "AddPlayer" as the room announces a seat or a bot.
Rpc AddPlayerOf(const RoomClient& seat);
Rpc AddPlayerOf(const BotInfo& bot);

// One game client: its socket and how much of what was sent to it the test
// has read.
struct LobbyPeer {
  std::string key;
  sockaddr_in addr{};
  std::int32_t client_id = -1;
  std::size_t taken = 0;  // datagrams to this peer already returned by Take()
};

class RoomHarness : public ::testing::Test {
 protected:
  RoomHarness();
  ~RoomHarness() override;

  // An established peer logged in as `client_id` / `user_id`. Called again
  // with the same ids it adds a second peer holding the same client id, as
  // a player who logs in anew does.
  LobbyPeer& Connect(std::int32_t client_id, std::int64_t user_id);
  // An established peer that has not logged in: no client id, no uid.
  LobbyPeer& ConnectAnonymous();
  // A peer holding this login whose handshake is not established, so the
  // lobby must send it nothing.
  LobbyPeer& ConnectUnestablished(std::int32_t client_id, std::int64_t user_id);

  // A room in `phase` seating the clients in order (teams alternating) and
  // `bots` bots shaped as the queue makes them. Returns the room id.
  std::int32_t NewRoom(RoomPhase phase, const std::vector<std::int32_t>& clients, int bots,
                       std::int32_t match_type = 1);
  // One more seat for a connected client, as the queue would add it.
  void AddSeat(std::int32_t room_id, std::int32_t client_id);
  // The room, marked due for the next pass, since the test may change it.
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

  RecorderSink sink_;
  ServerCtx ctx_;

 private:
  // A peer at its own address, entered in the peer table as given.
  LobbyPeer& AddPeer(std::int32_t client_id, std::int64_t user_id, bool established);

  std::vector<std::unique_ptr<LobbyPeer>> clients_;
};

}  // namespace krv::test
