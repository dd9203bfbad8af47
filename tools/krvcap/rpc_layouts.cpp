/*
 * Holds the argument tables of the lobby's RPCs and turns a call's argument bytes into readable
 * text by walking the matching table. A caller finds a layout by name and direction and hands it
 * to DescribeArgs with a reader placed at the first argument. DescribeArgs takes the fields in
 * order, and each one moves the shared reader forward, so where a field starts depends on the
 * fields before it. Once a read sets the reader's failed flag, the text ends at that field. The
 * tables are function-local statics, built on first use and kept until the program ends.
 */
#include "krvcap/rpc_layouts.h"

#include <cstdio>
#include <cstring>

namespace krv::cap {

namespace {

using K = ArgKind;

// The names are those of the layouts: the builders' inputs for what the
// server sends, the handlers' reads for what it handles. Values the server
// writes as constants, or reads without looking at them, are "reserved";
// zero filler is "padding". The dissector registers one field per entry,
// krv.<rpc in lower case>.<name>, so the two tools speak of the same things.
const std::vector<RpcLayout>& ToServerLayouts() {
  // Field order is the wire order: nothing in the bytes marks a field, so a wrong or missing entry
  // shifts the later values of that RPC.
  static const std::vector<RpcLayout> layouts = {
      {"ClientLogin", {{K::I64, "uid"}, {K::Str, "text"}, {K::I64, "reserved1"},
                       {K::I32, "reserved2"}, {K::I32, "reserved3"}}},
      {"PlayerStatus", {{K::I64, "uid"}}},
      {"PlayerStatusByPlatformID", {{K::Str, "platform_id"}, {K::I32, "reserved1"}}},
      {"JPR", {{K::I32, "match_type"}}},
      {"ClientJoinQueue", {{K::I32, "match_type"}}},
      {"ClientLeaveQueue", {}},
      {"LPR", {}},
      {"ClientRejoin", {{K::Byte, "accept"}}},
      {"ClientSelectShip", {{K::I32, "value"}}},
      {"ClientSelectWeapon", {{K::I32, "value"}}},
      {"ClientSelectAvatar", {{K::I32, "value"}}},
      {"ClientSelectSkin", {{K::I32, "value"}}},
      {"ClientSelectWSkin", {{K::I32, "value"}}},
      {"ClientSelectASkin", {{K::I32, "value"}}},
      {"ClientSelectOp", {{K::I32, "value"}, {K::I32, "slot"}}},
      {"ClientSelectBoost", {{K::I32, "value"}, {K::I32, "slot"}}},
      {"ClientSelectTech", {{K::Str, "tech"}}},
      {"ClientReady", {}},
      {"FavoriteOptionsChanged", {{K::I32, "weapon"}, {K::I32, "dragon"}}},
      {"MapPreferencesChanged", {{K::Str, "preferences"}}},
      {"DebugEndMatch", {}},
  };
  return layouts;
}

// PlayerStatus and DebugEndMatch appear in both tables, and PlayerStatus has different arguments
// in each, so a name alone does not pick a layout.
const std::vector<RpcLayout>& ToClientLayouts() {
  static const std::vector<ArgField> selection = {{K::I32, "client_id"}, {K::I32, "value"},
                                                 {K::Pad4, "padding"}};
  static const std::vector<ArgField> skin = {{K::I32, "client_id"}, {K::I32, "value"}};
  static const std::vector<ArgField> timer = {{K::Byte, "reserved1"}, {K::F32, "seconds"}};
  static const std::vector<RpcLayout> layouts = {
      {"VersionCheck", {{K::Str, "version"}}},
      {"PartySize", {{K::I32, "size"}}},
      {"MinSoloLvl", {{K::I32, "level"}}},
      {"MaintStatusUpdt", {{K::Str, "status"}}},
      {"PlayerStatus", {{K::I64, "uid"}, {K::Bool, "flag1"}, {K::Bool, "flag2"},
                        {K::Str, "text1"}, {K::Str, "text2"}}},
      {"AddToQueue", {{K::I32, "match_type"}}},
      {"UpdateQueue", {{K::I32, "reserved1"}, {K::I32, "reserved2"}, {K::I32, "reserved3"},
                       {K::I32, "participants"}, {K::I32, "participants_again"},
                       {K::I32, "match_size"}, {K::I32, "reserved4"}, {K::I32, "position"},
                       {K::F32, "queued_seconds"}}},
      {"ExistingMatch", {}},
      {"EnterRoom", {{K::I32, "client_id"}, {K::Pad3, "padding"}, {K::I32, "match_type"},
                     {K::I32, "room_kind"}}},
      {"AddPlayer", {{K::I32, "client_id"}, {K::Str, "name"}, {K::Bool, "ready"},
                     {K::I32, "ship"}, {K::I32, "skin"}, {K::I32, "weapon"},
                     {K::I32, "weapon_skin"}, {K::I32, "avatar"}, {K::I32, "avatar_skin"},
                     {K::List, "ops"}, {K::List, "boosts"}, {K::I32, "team"},
                     {K::Pad8, "padding"}, {K::I32, "reserved1"}}},
      {"RemovePlayer", {{K::I32, "client_id"}}},
      {"ATPR", {{K::I32, "client_id"}, {K::Bool, "flag"}, {K::I32, "ship"}, {K::I32, "weapon"},
                {K::I32, "avatar"}, {K::I32, "match_type"}}},
      {"FullRoomTimer", timer},
      {"ImminentTimer", timer},
      {"SelectShip", selection},
      {"SelectWeapon", selection},
      {"SelectAvatar", selection},
      {"SelectSkin", skin},
      {"SelectWSkin", skin},
      {"SelectASkin", skin},
      {"SelectOps", {{K::I32, "client_id"}, {K::List, "ops"}}},
      {"SelectBoosts", {{K::I32, "client_id"}, {K::List, "boosts"}}},
      {"Ready", {{K::I32, "client_id"}, {K::Bool, "ready"}}},
      {"ReadyFail", {}},
      {"BeginMatch", {{K::Str, "zone_name"}, {K::Str, "zone_host"}, {K::I32, "zone_port"},
                      {K::I32, "match_type"}}},
      {"BeginOfflineBotMatch", {}},
      {"LocalPlayer", {{K::I32, "client_id"}}},
      {"RejoinFail", {}},
      {"DebugEndMatch", {}},
  };
  return layouts;
}

std::size_t PaddingBytes(ArgKind kind) {
  return kind == K::Pad3 ? 3 : kind == K::Pad4 ? 4 : 8;
}

}  // namespace

// DescribeArgs also uses this text to name a missing argument. The question mark is reached only
// for a value outside the enum, since each enumerator has a case; a new kind needs one here and in
// DescribeOne.
const char* KindName(ArgKind kind) {
  switch (kind) {
    case K::Byte: return "byte";
    case K::Bool: return "bool";
    case K::I32: return "int32";
    case K::I64: return "int64";
    case K::F32: return "float";
    case K::Str: return "string";
    case K::Pad3: return "3 bytes";
    case K::Pad4: return "4 bytes";
    case K::Pad8: return "8 bytes";
    case K::List: return "list";
  }
  return "?";
}

namespace {

// Reads `n` raw bytes through the reader's own bounds check.
bool TakeBytes(R& reader, std::size_t n, std::string& out) {
  // Failure is recorded on the reader itself, as with the other reads, and pos stays where it was,
  // so no part of a short filler is printed.
  if (reader.failed || reader.size - reader.pos < n) {
    reader.failed = true;
    return false;
  }
  out = HexBytes(reader.data + reader.pos, n);
  reader.pos += n;
  return true;
}

// Appends one value to `out`, or returns false with `out` untouched, because every case checks the
// read before it appends. DescribeArgs can then write its cut-short note directly after the equals
// sign.
bool DescribeOne(const ArgField& field, R& reader, std::string& out) {
  char text[64];
  switch (field.kind) {
    case K::Byte:
    case K::Bool: {
      const unsigned v = reader.byte();
      if (reader.failed) return false;
      std::snprintf(text, sizeof text, "%u", v);
      out += text;
      return true;
    }
    case K::I32: {
      const std::int32_t v = reader.int32();
      if (reader.failed) return false;
      out += std::to_string(v);
      return true;
    }
    case K::I64: {
      const std::int64_t v = reader.int64();
      if (reader.failed) return false;
      out += std::to_string(v);
      return true;
    }
    case K::F32: {
      // The float's bits are read as an int32 and copied unchanged: 0x3f800000 prints as 1. A
      // numeric cast would give 1065353216 instead.
      const std::uint32_t bits = static_cast<std::uint32_t>(reader.int32());
      if (reader.failed) return false;
      float v = 0;
      std::memcpy(&v, &bits, sizeof v);
      std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
      out += text;
      return true;
    }
    case K::Str: {
      const std::string v = reader.lstr();
      if (reader.failed) return false;
      out += Quote(v);
      return true;
    }
    case K::Pad3:
    case K::Pad4:
    case K::Pad8: {
      std::string hex;
      if (!TakeBytes(reader, PaddingBytes(field.kind), hex)) return false;
      out += "[" + hex + "]";
      return true;
    }
    case K::List: {
      const unsigned count = reader.byte();
      if (reader.failed) return false;
      // Collected apart from `out`, so a list that breaks off shows none of its items: a count of
      // 3 with two values present ends as "<cut short: list missing>". A count of 0 gives "[]".
      std::string items;
      for (unsigned k = 0; k < count; ++k) {
        const std::int32_t v = reader.int32();
        if (reader.failed) return false;
        if (k > 0) items += ",";
        items += std::to_string(v);
      }
      out += "[" + items + "]";
      return true;
    }
  }
  return false;
}

}  // namespace

// Compares names exactly, case included, one after the other. The pointer leads into a static
// table, so it stays valid for the rest of the program and must not be freed.
const RpcLayout* FindRpcLayout(std::string_view name, Direction direction) {
  for (const RpcLayout& layout : RpcLayouts(direction)) {
    if (name == layout.name) return &layout;
  }
  return nullptr;
}

const std::vector<RpcLayout>& RpcLayouts(Direction direction) {
  return direction == Direction::ToServer ? ToServerLayouts() : ToClientLayouts();
}

// Fields after a failed one are not tried, since their start is unknown. With no argument bytes at
// all, PlayerStatus to the server gives "uid=<cut short: int64 missing>".
std::string DescribeArgs(const RpcLayout& layout, R& reader) {
  std::string out;
  for (const ArgField& field : layout.args) {
    if (!out.empty()) out += ' ';
    out += field.name;
    out += '=';
    if (!DescribeOne(field, reader, out)) {
      out += std::string("<cut short: ") + KindName(field.kind) + " missing>";
      return out;
    }
  }
  // Leftover bytes are shown without moving pos. For an RPC with no arguments, such as
  // ClientReady, the extra part is the whole text and gets no space before it.
  if (reader.pos < reader.size) {
    if (!out.empty()) out += ' ';
    out += "extra=[" + HexBytes(reader.data + reader.pos, reader.size - reader.pos) + "]";
  }
  return out;
}

// The limit counts bytes of the input, not characters written: a \xNN escape takes four, so 200
// bytes can fill 800 characters. A text of 201 bytes shows 200 and then "...(201 bytes)".
std::string Quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t shown = text.size() < limit ? text.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    // Without the unsigned cast a byte such as 0xff could be negative, and %02x would print more
    // than two digits.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  out += '"';
  if (shown < text.size()) out += std::string("...(") + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string HexBytes(const std::uint8_t* data, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits and a space per byte, one character more than needed: three bytes reserve 9 and use
  // 8.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0f];
  }
  return out;
}

}  // namespace krv::cap
