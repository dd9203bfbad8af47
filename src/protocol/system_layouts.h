// The bodies of the system messages (type 7), after their id byte: which
// fields, in which order, of which size. The handshake parses and builds
// them through these tables and krvcap names their fields after them, as
// the RPC arguments are described in rpc_layouts.h.
//
//   Connect (1), client to server: the protocol text (a varint length of at
//     most five bytes, then the bytes), then kConnectFixed; anything after
//     that is ignored.
//   Connect reply (2), server to client: kConnectReply, 64 bytes.
//   ConnectionEstablished (3): the body is not read.
//   Disconnect (5): server to client, the reason text (varint length and
//     bytes); client to server, not read.
//   Ping (100) and pong (101): kPing; the pong echoes the ping's 8 bytes,
//     the rest of a ping is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace krv {

enum class BodyKind : std::uint8_t {
  Bytes,  // opaque bytes, shown in hex
  I32,    // little-endian signed
  F64,    // little-endian IEEE-754 double
};

struct BodyField {
  BodyKind kind;
  std::size_t size;
  std::string_view name;
};

namespace sys {

// Most bytes a system message's length varint, or the Connect text's, takes.
inline constexpr std::size_t kMaxVarintBytes = 5;

inline constexpr BodyField kConnectFixed[] = {
    {BodyKind::Bytes, 16, "identity"},
    {BodyKind::I32, 4, "peer_num"},
    {BodyKind::Bytes, 8, "reserved"},  // must be present, not used
};

// The three times are the same clock reading (seconds, monotonic).
inline constexpr BodyField kConnectReply[] = {
    {BodyKind::Bytes, 16, "server_identity"}, {BodyKind::I32, 4, "server_peer_num"},
    {BodyKind::Bytes, 16, "identity"},        {BodyKind::I32, 4, "peer_num"},
    {BodyKind::F64, 8, "times"},              {BodyKind::F64, 8, "times"},
    {BodyKind::F64, 8, "times"},
};

inline constexpr BodyField kPing[] = {{BodyKind::Bytes, 8, "echo"}};

}  // namespace sys

// Bytes of all the fields together.
constexpr std::size_t BodyBytes(std::span<const BodyField> fields) {
  std::size_t n = 0;
  for (const BodyField& field : fields) n += field.size;
  return n;
}

namespace body_detail {
// Not constexpr: reaching it stops the compilation that asked for a field
// the table does not have.
void NoSuchBodyField();
}  // namespace body_detail

// Offset of the first field of that name from the start of the fields,
// known at compile time.
consteval std::size_t BodyOffset(std::span<const BodyField> fields, std::string_view name) {
  std::size_t at = 0;
  for (const BodyField& field : fields) {
    if (field.name == name) return at;
    at += field.size;
  }
  body_detail::NoSuchBodyField();
  return at;
}

static_assert(BodyBytes(sys::kConnectFixed) == 28);
static_assert(BodyBytes(sys::kConnectReply) == 64);

}  // namespace krv
