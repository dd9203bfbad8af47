// The RPC argument reader. Arguments carry no tags: every RPC name has one
// fixed sequence that the handler reads in order. A failing read sets the
// sticky `failed` flag, returns zero or an empty string and leaves `pos`
// unchanged, so a handler performs all its reads and tests `failed` once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krv {

class R {
 public:
  R() = default;
  R(const std::uint8_t* data, std::size_t size, std::size_t pos = 0)
      : data(data), size(size), pos(pos) {}

  std::uint8_t byte();
  std::int32_t int32();
  std::int64_t int64();
  // Varint length then bytes; the length bytes stay consumed even when the
  // string itself turns out to be cut short.
  std::string lstr();

  // Reads a varint the way names and string lengths are encoded: at most
  // five bytes, failing on a missing byte or a fifth byte with bit 0x80.
  bool varint(std::uint32_t& out);

  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  bool failed = false;

 private:
  bool Need(std::size_t n);
};

// Positions a reader after the flag byte and the RPC name of a payload.
// Returns false when the name is missing or cut short.
bool DecodeRpcName(const std::uint8_t* payload, std::size_t n, std::string& name, R& reader);

}  // namespace krv
