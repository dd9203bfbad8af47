// Wire encoding of the game protocol: the variable-length integer, the
// message layout (header byte, 16-bit sequence, varint length, payload),
// the splitter that walks a received datagram message by message, and the
// encoders for every message the server sends (data, system, ack, RPC).
//
// Guarantees: the splitter never reads outside the datagram and never copies
// payloads (each Msg is a view into the caller's buffer); the encoders are
// pure and cannot fail except by running out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace krv {

using Bytes = std::vector<std::uint8_t>;

// Message types carried in the low three bits of the header byte.
inline constexpr std::uint8_t kMsgData = 1;
inline constexpr std::uint8_t kMsgAck = 3;
inline constexpr std::uint8_t kMsgSystem = 7;

// System message ids (the first payload byte of a type-7 message).
inline constexpr std::uint8_t kSysConnect = 1;
inline constexpr std::uint8_t kSysConnectReply = 2;
inline constexpr std::uint8_t kSysEstablished = 3;
inline constexpr std::uint8_t kSysDisconnect = 5;
inline constexpr std::uint8_t kSysPing = 100;
inline constexpr std::uint8_t kSysPong = 101;

// One received message: a view into the datagram, valid only while the
// datagram's buffer is.
struct Msg {
  std::uint8_t type = 0;
  std::uint8_t channel = 0;
  std::uint16_t seq = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
};

// Appends the low 32 bits of value as a varint (1 to 5 bytes).
void AppendVarint(Bytes& out, std::uint64_t value);
void AppendU16(Bytes& out, std::uint16_t value);
void AppendI32(Bytes& out, std::int32_t value);
void AppendI64(Bytes& out, std::int64_t value);
void AppendF32(Bytes& out, float value);
void AppendF64(Bytes& out, double value);
void AppendBytes(Bytes& out, const void* data, std::size_t len);
// Varint length followed by the bytes.
void AppendString(Bytes& out, std::string_view text);
// The little-endian int32 at p (four bytes the caller knows are there).
std::int32_t LoadI32(const std::uint8_t* p);

Bytes MakeDataMsg(std::uint8_t type, std::uint8_t channel, std::uint16_t seq,
                  const Bytes& payload);
Bytes MakeSystemMsg(std::uint8_t id, const Bytes& payload);
Bytes MakeAck(std::uint16_t ack_seq, std::uint8_t channel, std::uint16_t seq);
// The same messages appended to a buffer the caller reuses, so that the
// hot paths (pongs, acknowledgements) build them without allocating.
void AppendSystemMsg(Bytes& out, std::uint8_t id, const std::uint8_t* payload, std::size_t len);
void AppendAck(Bytes& out, std::uint16_t ack_seq, std::uint8_t channel, std::uint16_t seq);
// Flag byte 0, varint name length, name, then the encoded arguments.
Bytes MakeRpc(std::string_view name, const Bytes& args);

// Calls on_message(const Msg&) for every message of the datagram, in order.
// Zero bytes between messages are padding. Parsing stops silently at the
// first truncated header or payload; messages before that stay delivered.
template <typename OnMessage>
void SplitDatagram(const std::uint8_t* data, std::size_t n, OnMessage&& on_message) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t header = data[i];
    if (header == 0) {
      ++i;
      continue;
    }
    if (n - i < 3) return;
    Msg msg;
    msg.type = header & 0x07;
    msg.channel = static_cast<std::uint8_t>(header >> 3);
    msg.seq = static_cast<std::uint16_t>(data[i + 1] | (data[i + 2] << 8));
    std::size_t pos = i + 3;
    std::uint32_t len = 0;
    if (pos < n) {
      // An unterminated varint at the end of the datagram is not an error by
      // itself: the value gathered so far is the length. Groups past the
      // fifth fold back into the low bits (shift taken modulo 32).
      unsigned group = 0;
      while (pos < n) {
        const std::uint8_t b = data[pos++];
        len |= static_cast<std::uint32_t>(b & 0x7f) << ((7 * group) % 32);
        ++group;
        if ((b & 0x80) == 0) break;
      }
    }
    if (len > n - pos) return;
    msg.data = data + pos;
    msg.len = len;
    on_message(static_cast<const Msg&>(msg));
    i = pos + len;
  }
}

}  // namespace krv
