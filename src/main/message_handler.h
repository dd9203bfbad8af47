// Per-message handling of a received datagram: system messages drive the
// session (connect, establish, disconnect, ping), acknowledgements clear the
// send queue, data is acknowledged and released in order on reliable
// channels and handed to the lobby as RPCs. Everything is sent through the
// context's sink at the context's time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lobby/server_ctx.h"
#include "protocol/protocol.h"

namespace krv {

// What the server tells every client about itself in the Connect reply.
struct ServerIdentity {
  std::array<std::uint8_t, 16> identity{};
  std::int32_t peer_num = 1;
};

// What the handler may touch while one datagram is handled.
struct DatagramScope {
  ServerCtx& ctx;
  Peer& peer;
  const ServerIdentity& server;
  // Set when the peer is to be erased once the whole datagram is handled.
  bool erase_after = false;
};

void HandleMessage(DatagramScope& scope, const Msg& msg);

// The system-message branch: id is the first payload byte, body the rest.
void HandleSystemMessage(DatagramScope& scope, std::uint8_t id, const std::uint8_t* body,
                         std::size_t len);

// Decodes one released user message as an RPC, logs it and hands it to the
// lobby; malformed names are logged and dropped.
void DispatchUser(ServerCtx& ctx, Peer& peer, const ReceivedMessage& message);

}  // namespace krv
