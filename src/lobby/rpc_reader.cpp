#include "lobby/rpc_reader.h"

#include <cstring>

#include "protocol/protocol.h"

namespace krv {

bool R::Need(std::size_t n) {
  // `pos > size` comes first because the unsigned `size - pos` would otherwise wrap to a huge
  // count.
  if (failed || pos > size || size - pos < n) {
    failed = true;
    return false;
  }
  return true;
}

std::uint8_t R::byte() {
  if (!Need(1)) return 0;
  return data[pos++];
}

std::int32_t R::int32() {
  if (!Need(4)) return 0;
  const std::int32_t v = LoadI32(data + pos);
  pos += 4;
  return v;
}

std::int64_t R::int64() {
  if (!Need(8)) return 0;
  std::uint64_t v = 0;
  // Lowest byte first, widened before the shift because an int cannot be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data[pos + i]) << (8 * i);
  pos += 8;
  return static_cast<std::int64_t>(v);
}

float R::float32() {
  const auto bits = static_cast<std::uint32_t>(int32());
  float v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void R::skip(std::size_t n) {
  if (Need(n)) pos += n;
}

bool R::varint(std::uint32_t& out) {
  out = 0;
  if (failed) return false;
  for (int index = 0; index < 5; ++index) {
    if (pos >= size) {
      failed = true;
      return false;
    }
    const std::uint8_t b = data[pos++];
    // Low seven bits first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    out |= static_cast<std::uint32_t>(b & 0x7f) << (7 * index);
    if ((b & 0x80) == 0) return true;
  }
  failed = true;
  return false;
}

std::string R::lstr() {
  std::uint32_t len = 0;
  if (!varint(len)) return {};
  if (!Need(len)) return {};
  std::string out(reinterpret_cast<const char*>(data + pos), len);
  pos += len;
  return out;
}

bool DecodeRpcName(const std::uint8_t* payload, std::size_t n, std::string& name, R& reader) {
  reader = R(payload, n, 1);
  if (n == 0) {
    reader.failed = true;
    return false;
  }
  std::uint32_t len = 0;
  if (!reader.varint(len)) return false;
  if (reader.size - reader.pos < len) {
    reader.failed = true;
    return false;
  }
  name.assign(reinterpret_cast<const char*>(payload + reader.pos), len);
  reader.pos += len;
  return true;
}

}  // namespace krv
