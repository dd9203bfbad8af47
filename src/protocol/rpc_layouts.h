// The argument layouts of every RPC on the wire, in both directions: for
// each name, its arguments in order with their names and kinds. This table
// is the one description of them. The builders write through it
// (EncodeArgs below), the handlers read through it (ReadArgs in
// lobby/rpc_reader.h), krvcap prints and decodes with it, and the Wireshark
// dissector's layouts are generated from it at build time.
//
// Arguments carry no tags on the wire: a reader needs the name's layout to
// split them. Field names are what the tools show (`uid=42`) and what the
// dissector registers (krv.<rpc in lower case>.<name>). Values the server
// writes as constants, or reads without looking at them, are "reserved";
// zero filler is "padding".
//
// Guarantees: EncodeArgs checks at compile time that it is given exactly
// one value per non-padding field, each of a type the field's kind can
// hold, and writes the kinds the table says, filler included; changing a
// kind here changes every builder of that layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/protocol.h"

namespace krv {

enum class ArgKind : std::uint8_t {
  Byte,  // one byte, a number
  Bool,  // one byte, 0 or 1
  I32,
  I64,
  F32,
  Str,   // varint length and bytes
  Pad3,  // filler the server writes as zeros: 3, 4 or 8 bytes
  Pad4,
  Pad8,
  List,  // a count byte, then that many int32 (the server writes pairs)
};

struct ArgField {
  ArgKind kind;
  std::string_view name;
};

enum class Direction : std::uint8_t { ToServer, ToClient };

struct RpcLayout {
  std::string_view name;
  std::span<const ArgField> args;
};

// The kind as the tools print it: "int32", "string", "list", "3 bytes", ...
const char* ArgKindName(ArgKind kind);
// Bytes of a padding kind; 0 for every other kind.
constexpr std::size_t PaddingBytes(ArgKind kind) {
  return kind == ArgKind::Pad3 ? 3 : kind == ArgKind::Pad4 ? 4 : kind == ArgKind::Pad8 ? 8 : 0;
}

// The argument lists, by the RPC they belong to. A list that several names
// share is named after what they have in common.
namespace rpc {

using K = ArgKind;

// Client to server, in the order the handlers read them.
namespace to_server {
inline constexpr ArgField kClientLogin[] = {{K::I64, "uid"}, {K::Str, "text"},
                                            {K::I64, "reserved1"}, {K::I32, "reserved2"},
                                            {K::I32, "reserved3"}};
inline constexpr ArgField kPlayerStatus[] = {{K::I64, "uid"}};
inline constexpr ArgField kPlayerStatusByPlatformID[] = {{K::Str, "platform_id"},
                                                         {K::I32, "reserved1"}};
inline constexpr ArgField kQueueRequest[] = {{K::I32, "match_type"}};  // JPR, ClientJoinQueue
inline constexpr ArgField kClientRejoin[] = {{K::Byte, "accept"}};
// ClientSelectShip, ...Weapon, ...Avatar, ...Skin, ...WSkin, ...ASkin
inline constexpr ArgField kChoice[] = {{K::I32, "value"}};
inline constexpr ArgField kSlotChoice[] = {{K::I32, "value"}, {K::I32, "slot"}};  // Op, Boost
inline constexpr ArgField kClientSelectTech[] = {{K::Str, "tech"}};
inline constexpr ArgField kFavoriteOptionsChanged[] = {{K::I32, "weapon"}, {K::I32, "dragon"}};
inline constexpr ArgField kMapPreferencesChanged[] = {{K::Str, "preferences"}};
}  // namespace to_server

// Server to client, in the order the builders write them.
namespace to_client {
inline constexpr ArgField kVersionCheck[] = {{K::Str, "version"}};
inline constexpr ArgField kPartySize[] = {{K::I32, "size"}};
inline constexpr ArgField kMinSoloLvl[] = {{K::I32, "level"}};
inline constexpr ArgField kMaintStatusUpdt[] = {{K::Str, "status"}};
inline constexpr ArgField kPlayerStatus[] = {{K::I64, "uid"}, {K::Bool, "flag1"},
                                             {K::Bool, "flag2"}, {K::Str, "text1"},
                                             {K::Str, "text2"}};
inline constexpr ArgField kAddToQueue[] = {{K::I32, "match_type"}};
inline constexpr ArgField kUpdateQueue[] = {
    {K::I32, "reserved1"},    {K::I32, "reserved2"},          {K::I32, "reserved3"},
    {K::I32, "participants"}, {K::I32, "participants_again"}, {K::I32, "match_size"},
    {K::I32, "reserved4"},    {K::I32, "position"},           {K::F32, "queued_seconds"}};
inline constexpr ArgField kEnterRoom[] = {{K::I32, "client_id"}, {K::Pad3, "padding"},
                                          {K::I32, "match_type"}, {K::I32, "room_kind"}};
inline constexpr ArgField kAddPlayer[] = {
    {K::I32, "client_id"}, {K::Str, "name"},         {K::Bool, "ready"},
    {K::I32, "ship"},      {K::I32, "skin"},         {K::I32, "weapon"},
    {K::I32, "weapon_skin"}, {K::I32, "avatar"},     {K::I32, "avatar_skin"},
    {K::List, "ops"},      {K::List, "boosts"},      {K::I32, "team"},
    {K::Pad8, "padding"},  {K::I32, "reserved1"}};
inline constexpr ArgField kRemovePlayer[] = {{K::I32, "client_id"}};
inline constexpr ArgField kATPR[] = {{K::I32, "client_id"}, {K::Bool, "flag"},
                                     {K::I32, "ship"},      {K::I32, "weapon"},
                                     {K::I32, "avatar"},    {K::I32, "match_type"}};
inline constexpr ArgField kTimer[] = {{K::Byte, "reserved1"}, {K::F32, "seconds"}};
// SelectShip, SelectWeapon, SelectAvatar
inline constexpr ArgField kSelection[] = {{K::I32, "client_id"}, {K::I32, "value"},
                                          {K::Pad4, "padding"}};
// SelectSkin, SelectWSkin, SelectASkin
inline constexpr ArgField kSkin[] = {{K::I32, "client_id"}, {K::I32, "value"}};
inline constexpr ArgField kSelectOps[] = {{K::I32, "client_id"}, {K::List, "ops"}};
inline constexpr ArgField kSelectBoosts[] = {{K::I32, "client_id"}, {K::List, "boosts"}};
inline constexpr ArgField kReady[] = {{K::I32, "client_id"}, {K::Bool, "ready"}};
inline constexpr ArgField kBeginMatch[] = {{K::Str, "zone_name"}, {K::Str, "zone_host"},
                                           {K::I32, "zone_port"}, {K::I32, "match_type"}};
inline constexpr ArgField kLocalPlayer[] = {{K::I32, "client_id"}};
}  // namespace to_client

inline constexpr std::span<const ArgField> kNoArgs{};

}  // namespace rpc

// Every name the lobby handles, client to server, in a fixed order.
inline constexpr RpcLayout kToServerLayouts[] = {
    {"ClientLogin", rpc::to_server::kClientLogin},
    {"PlayerStatus", rpc::to_server::kPlayerStatus},
    {"PlayerStatusByPlatformID", rpc::to_server::kPlayerStatusByPlatformID},
    {"JPR", rpc::to_server::kQueueRequest},
    {"ClientJoinQueue", rpc::to_server::kQueueRequest},
    {"ClientLeaveQueue", rpc::kNoArgs},
    {"LPR", rpc::kNoArgs},
    {"ClientRejoin", rpc::to_server::kClientRejoin},
    {"ClientSelectShip", rpc::to_server::kChoice},
    {"ClientSelectWeapon", rpc::to_server::kChoice},
    {"ClientSelectAvatar", rpc::to_server::kChoice},
    {"ClientSelectSkin", rpc::to_server::kChoice},
    {"ClientSelectWSkin", rpc::to_server::kChoice},
    {"ClientSelectASkin", rpc::to_server::kChoice},
    {"ClientSelectOp", rpc::to_server::kSlotChoice},
    {"ClientSelectBoost", rpc::to_server::kSlotChoice},
    {"ClientSelectTech", rpc::to_server::kClientSelectTech},
    {"ClientReady", rpc::kNoArgs},
    {"FavoriteOptionsChanged", rpc::to_server::kFavoriteOptionsChanged},
    {"MapPreferencesChanged", rpc::to_server::kMapPreferencesChanged},
    {"DebugEndMatch", rpc::kNoArgs},
};

// Every name the server sends, server to client, in a fixed order.
inline constexpr RpcLayout kToClientLayouts[] = {
    {"VersionCheck", rpc::to_client::kVersionCheck},
    {"PartySize", rpc::to_client::kPartySize},
    {"MinSoloLvl", rpc::to_client::kMinSoloLvl},
    {"MaintStatusUpdt", rpc::to_client::kMaintStatusUpdt},
    {"PlayerStatus", rpc::to_client::kPlayerStatus},
    {"AddToQueue", rpc::to_client::kAddToQueue},
    {"UpdateQueue", rpc::to_client::kUpdateQueue},
    {"ExistingMatch", rpc::kNoArgs},
    {"EnterRoom", rpc::to_client::kEnterRoom},
    {"AddPlayer", rpc::to_client::kAddPlayer},
    {"RemovePlayer", rpc::to_client::kRemovePlayer},
    {"ATPR", rpc::to_client::kATPR},
    {"FullRoomTimer", rpc::to_client::kTimer},
    {"ImminentTimer", rpc::to_client::kTimer},
    {"SelectShip", rpc::to_client::kSelection},
    {"SelectWeapon", rpc::to_client::kSelection},
    {"SelectAvatar", rpc::to_client::kSelection},
    {"SelectSkin", rpc::to_client::kSkin},
    {"SelectWSkin", rpc::to_client::kSkin},
    {"SelectASkin", rpc::to_client::kSkin},
    {"SelectOps", rpc::to_client::kSelectOps},
    {"SelectBoosts", rpc::to_client::kSelectBoosts},
    {"Ready", rpc::to_client::kReady},
    {"ReadyFail", rpc::kNoArgs},
    {"BeginMatch", rpc::to_client::kBeginMatch},
    {"BeginOfflineBotMatch", rpc::kNoArgs},
    {"LocalPlayer", rpc::to_client::kLocalPlayer},
    {"RejoinFail", rpc::kNoArgs},
    {"DebugEndMatch", rpc::kNoArgs},
};

// Every layout of that direction, in the order above.
std::span<const RpcLayout> RpcLayouts(Direction direction);
// The layout of the RPC of that name travelling in that direction, or null.
const RpcLayout* FindRpcLayout(std::string_view name, Direction direction);

// Whether two lists have the same kinds in the same order: one builder
// that serves several names asserts this of them.
constexpr bool SameKinds(std::span<const ArgField> a, std::span<const ArgField> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
  }
  return true;
}

namespace rpc_detail {

constexpr bool IsPadding(ArgKind kind) { return PaddingBytes(kind) != 0; }

// Fields that carry a value, padding left out.
constexpr std::size_t ValueCount(std::span<const ArgField> fields) {
  std::size_t n = 0;
  for (const ArgField& field : fields) n += IsPadding(field.kind) ? 0 : 1;
  return n;
}

// Index in `fields` of the value-carrying field number `value`.
constexpr std::size_t ValueField(std::span<const ArgField> fields, std::size_t value) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (IsPadding(fields[i].kind)) continue;
    if (value == 0) return i;
    --value;
  }
  return fields.size();
}

template <typename T>
inline constexpr bool kIsInt32List = false;
template <std::size_t N>
inline constexpr bool kIsInt32List<std::array<std::int32_t, N>> = N < 256;

// Which C++ values a kind takes: integers for the number kinds, bool for
// Bool, float for F32, text for Str and an array of int32 for List.
template <typename T>
constexpr bool Accepts(ArgKind kind) {
  using V = std::remove_cvref_t<T>;
  switch (kind) {
    case ArgKind::Byte:
    case ArgKind::I32:
    case ArgKind::I64:
      return std::is_integral_v<V> && !std::is_same_v<V, bool>;
    case ArgKind::Bool:
      return std::is_same_v<V, bool>;
    case ArgKind::F32:
      return std::is_same_v<V, float>;
    case ArgKind::Str:
      return std::is_convertible_v<const V&, std::string_view>;
    case ArgKind::List:
      return kIsInt32List<V>;
    case ArgKind::Pad3:
    case ArgKind::Pad4:
    case ArgKind::Pad8:
      return false;
  }
  return false;
}

// Writes the padding fields from `next` up to `to`, and moves `next` there.
inline void AppendPaddingUpTo(Bytes& out, std::span<const ArgField> fields, std::size_t& next,
                              std::size_t to) {
  for (; next < to; ++next) out.insert(out.end(), PaddingBytes(fields[next].kind), 0);
}

template <ArgKind Kind, typename T>
void AppendValue(Bytes& out, const T& value) {
  if constexpr (Kind == ArgKind::Byte) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if constexpr (Kind == ArgKind::Bool) {
    out.push_back(value ? 1 : 0);
  } else if constexpr (Kind == ArgKind::I32) {
    AppendI32(out, static_cast<std::int32_t>(value));
  } else if constexpr (Kind == ArgKind::I64) {
    AppendI64(out, static_cast<std::int64_t>(value));
  } else if constexpr (Kind == ArgKind::F32) {
    AppendF32(out, value);
  } else if constexpr (Kind == ArgKind::Str) {
    AppendString(out, std::string_view(value));
  } else if constexpr (Kind == ArgKind::List) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
    for (const std::int32_t element : value) AppendI32(out, element);
  }
}

template <const auto& Fields, std::size_t I, typename T>
void AppendField(Bytes& out, std::size_t& next, const T& value) {
  constexpr std::span<const ArgField> fields(Fields);
  constexpr std::size_t at = ValueField(fields, I);
  static_assert(Accepts<T>(fields[at].kind),
                "a value does not fit the kind of its field in the RPC layout");
  AppendPaddingUpTo(out, fields, next, at);
  AppendValue<fields[at].kind>(out, value);
  next = at + 1;
}

template <const auto& Fields, typename... Values, std::size_t... I>
Bytes Encode(std::index_sequence<I...>, const Values&... values) {
  Bytes out;
  std::size_t next = 0;  // the first field not yet written
  (AppendField<Fields, I>(out, next, values), ...);
  AppendPaddingUpTo(out, Fields, next, std::size(Fields));
  return out;
}

}  // namespace rpc_detail

// The argument bytes of an RPC whose layout is `Fields`, one value per
// field that is not padding, in the layout's order:
//   EncodeArgs<rpc::to_client::kEnterRoom>(client_id, match_type, room_kind)
template <const auto& Fields, typename... Values>
Bytes EncodeArgs(const Values&... values) {
  static_assert(rpc_detail::ValueCount(Fields) == sizeof...(Values),
                "one value for each field of the RPC layout that is not padding");
  return rpc_detail::Encode<Fields>(std::index_sequence_for<Values...>{}, values...);
}

}  // namespace krv
