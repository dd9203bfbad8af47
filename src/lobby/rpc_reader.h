// The RPC argument reader. Arguments carry no tags: every RPC name has one
// fixed sequence that the handler reads in order, the name's layout in
// protocol/rpc_layouts.h, which ReadArgs follows. A failing read sets the
// sticky `failed` flag, returns zero or an empty string and leaves `pos`
// unchanged, so a handler performs all its reads and tests `failed` once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/rpc_layouts.h"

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
  // Four bytes read as a little-endian IEEE-754 single.
  float float32();
  // Steps over n bytes that must be there.
  void skip(std::size_t n);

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

namespace rpc_detail {

// What a field of each kind reads as.
template <ArgKind Kind>
auto ReadValue(R& reader) {
  if constexpr (Kind == ArgKind::Byte) {
    return reader.byte();
  } else if constexpr (Kind == ArgKind::Bool) {
    return reader.byte() != 0;
  } else if constexpr (Kind == ArgKind::I32) {
    return reader.int32();
  } else if constexpr (Kind == ArgKind::I64) {
    return reader.int64();
  } else if constexpr (Kind == ArgKind::F32) {
    return reader.float32();
  } else if constexpr (Kind == ArgKind::Str) {
    return reader.lstr();
  } else {
    static_assert(Kind == ArgKind::List);
    std::vector<std::int32_t> values;
    const unsigned count = reader.byte();
    for (unsigned k = 0; k < count && !reader.failed; ++k) values.push_back(reader.int32());
    if (reader.failed) values.clear();
    return values;
  }
}

// Skips the padding before the value field number I, then reads it.
template <const auto& Fields, std::size_t I>
auto ReadField(R& reader) {
  constexpr std::span<const ArgField> fields(Fields);
  constexpr std::size_t at = ValueField(fields, I);
  constexpr std::size_t from = I == 0 ? 0 : ValueField(fields, I - 1) + 1;
  for (std::size_t f = from; f < at; ++f) reader.skip(PaddingBytes(fields[f].kind));
  return ReadValue<fields[at].kind>(reader);
}

template <const auto& Fields, std::size_t... I>
auto ReadFields(R& reader, std::index_sequence<I...>) {
  // A braced list is evaluated left to right: the reads go in wire order.
  std::tuple<decltype(ReadField<Fields, I>(reader))...> values{ReadField<Fields, I>(reader)...};
  constexpr std::span<const ArgField> fields(Fields);
  constexpr std::size_t last = sizeof...(I) == 0 ? 0 : ValueField(fields, sizeof...(I) - 1) + 1;
  for (std::size_t f = last; f < fields.size(); ++f) reader.skip(PaddingBytes(fields[f].kind));
  return values;
}

}  // namespace rpc_detail

// Reads every argument of the layout `Fields` in order, padding stepped
// over, and gives the values of the fields that are not padding: int32_t,
// int64_t, uint8_t (byte), bool, float, std::string or a vector of int32
// (list). On a short payload `reader.failed` is set and the values from
// the failing read on are zero or empty.
//   const auto [uid] = ReadArgs<rpc::to_server::kPlayerStatus>(reader);
template <const auto& Fields>
auto ReadArgs(R& reader) {
  return rpc_detail::ReadFields<Fields>(
      reader, std::make_index_sequence<rpc_detail::ValueCount(Fields)>{});
}

// Positions a reader after the flag byte and the RPC name of a payload.
// Returns false when the name is missing or cut short.
bool DecodeRpcName(const std::uint8_t* payload, std::size_t n, std::string& name, R& reader);

}  // namespace krv
