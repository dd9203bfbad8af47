// Per-message handling of a received datagram: system messages drive the
// session (connect, establish, disconnect, ping), acknowledgements clear the
// send queue, data is acknowledged and released in order on reliable
// channels and handed to the lobby as RPCs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/server_ctx.h"
#include "protocol/protocol.h"

namespace krv {

// What the handler may touch while one datagram is handled.
struct DatagramScope {
  ServerCtx& ctx;
  Peer& peer;
  const std::string& peer_key;
  const std::array<std::uint8_t, 16>& server_identity;
  std::int32_t server_peer_num;
  // Keys of peers to erase once the whole datagram has been handled.
  std::vector<std::string>& removals;
};

void HandleMessage(DatagramScope& scope, const Msg& msg);

// The system-message branch: id is the first payload byte, body the rest.
void HandleSystemMessage(DatagramScope& scope, std::uint8_t id, const std::uint8_t* body,
                         std::size_t len);

// Encodes one system message and sends it as one datagram to the peer.
void SendSystemTo(int sock, const Peer& peer, std::uint8_t id, const Bytes& body);

// Decodes one released user message as an RPC, logs it and hands it to the
// lobby; malformed names are logged and dropped.
void DispatchUser(ServerCtx& ctx, Peer& peer, const ReceivedMessage& message);

}  // namespace krv
