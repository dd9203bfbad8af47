/*
 * Builds outgoing messages by appending to a byte vector, least significant byte first whatever
 * the host's byte order. The Append functions add to what the buffer already holds and never clear
 * it, so a caller reusing one empties it first. The Make functions reserve the worst-case size,
 * then fill a fresh buffer, and the floating-point writers pass their bit patterns to the integer
 * ones.
 */
#include "protocol/protocol.h"

#include <cstring>

namespace krv {

void AppendVarint(Bytes& out, std::uint64_t value) {
  // Anything above 32 bits is dropped here, which keeps the output within five bytes. For example,
  // 300 gives 172 (44 + 128, more follows), then 2.
  std::uint32_t v = static_cast<std::uint32_t>(value);
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>((v % 128) + 128));
    v /= 128;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void AppendU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendI32(Bytes& out, std::int32_t value) {
  // Shifting the unsigned form keeps negative values well defined: -2 becomes FE FF FF FF.
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void AppendI64(Bytes& out, std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void AppendF32(Bytes& out, float value) {
  std::uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  AppendI32(out, static_cast<std::int32_t>(bits));
}

void AppendF64(Bytes& out, double value) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  AppendI64(out, static_cast<std::int64_t>(bits));
}

std::int32_t LoadI32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Each byte is widened before the shift, since a top byte of 128 or more would overflow a signed
  // int. Reading bytewise also lets p have any alignment.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

void AppendBytes(Bytes& out, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + len);
}

void AppendString(Bytes& out, std::string_view text) {
  AppendVarint(out, text.size());
  AppendBytes(out, text.data(), text.size());
}

Bytes MakeDataMsg(std::uint8_t type, std::uint8_t channel, std::uint16_t seq,
                  const Bytes& payload) {
  Bytes out;
  out.reserve(payload.size() + 8);
  // The type takes the low three bits and the channel the upper five, so channel 17 with type 1
  // gives 137. Channels above 31 lose their high bits.
  out.push_back(static_cast<std::uint8_t>((channel * 8 + (type % 8)) % 256));
  AppendU16(out, seq);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void AppendSystemMsg(Bytes& out, std::uint8_t id, const std::uint8_t* payload, std::size_t len) {
  out.push_back(0x07);
  out.push_back(0x00);
  out.push_back(0x00);
  // The length counts the id byte as well as the payload.
  AppendVarint(out, len + 1);
  out.push_back(id);
  out.insert(out.end(), payload, payload + len);
}

Bytes MakeSystemMsg(std::uint8_t id, const Bytes& payload) {
  Bytes out;
  out.reserve(payload.size() + 9);
  AppendSystemMsg(out, id, payload.data(), payload.size());
  return out;
}

void AppendAck(Bytes& out, std::uint16_t ack_seq, std::uint8_t channel, std::uint16_t seq) {
  constexpr std::uint8_t kEntryBytes = 3;  // the channel and the sequence number
  out.push_back(static_cast<std::uint8_t>(kMsgAck % 8));  // channel 0
  // This is the acknowledgement's own counter; the number being acknowledged follows in the entry.
  AppendU16(out, ack_seq);
  AppendVarint(out, kEntryBytes);
  out.push_back(channel);
  AppendU16(out, seq);
}

Bytes MakeAck(std::uint16_t ack_seq, std::uint8_t channel, std::uint16_t seq) {
  Bytes out;
  out.reserve(8);
  AppendAck(out, ack_seq, channel, seq);
  return out;
}

Bytes MakeRpc(std::string_view name, const Bytes& args) {
  Bytes out;
  out.reserve(name.size() + args.size() + 6);
  out.push_back(0x00);
  AppendString(out, name);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace krv
