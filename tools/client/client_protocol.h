// The client side of the handshake, shared by the operator tools: the
// Connect request a game client sends, the recognition of the server's
// system messages, and the clock and random bytes the tools use.
//
// Guarantees: the builders are pure; nothing here touches a socket.
// The caller must ensure that a Msg passed in is a view into a datagram
// that is still alive (see protocol/protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/protocol.h"

namespace krv::client {

inline constexpr std::string_view kProtocolText = "uLinkP2P 1.6";
// A Connect reply is the id byte and 64 bytes of body.
inline constexpr std::size_t kConnectReplyLength = 65;

// CLOCK_MONOTONIC in seconds.
double MonotonicSeconds();

// Fills the buffer from the kernel's random source; false when it cannot.
bool RandomBytes(void* out, std::size_t len);

// The whole Connect datagram: system message 1 with the protocol text, the
// 16 identity bytes, the peer number and the 8 unused bytes.
Bytes MakeConnectRequest(const std::uint8_t (&identity)[16], std::int32_t peer_num);

// True for a system message (type 7) whose id byte is `id`.
bool IsSystem(const Msg& msg, std::uint8_t id);

}  // namespace krv::client
