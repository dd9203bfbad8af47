#include "krvcap/rpc_layouts.h"

#include <cstdio>
#include <cstring>

namespace krv::cap {

namespace {

using K = ArgKind;

const std::vector<RpcLayout>& ToServerLayouts() {
  static const std::vector<RpcLayout> layouts = {
      {"ClientLogin", {{K::I64, "uid"}, {K::Str, "ticket"}, {K::I64, "i64"}, {K::I32, "i32a"},
                       {K::I32, "i32b"}}},
      {"PlayerStatus", {{K::I64, "uid"}}},
      {"PlayerStatusByPlatformID", {{K::Str, "platformId"}, {K::I32, "i32"}}},
      {"JPR", {{K::I32, "matchType"}}},
      {"ClientJoinQueue", {{K::I32, "matchType"}}},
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

const std::vector<RpcLayout>& ToClientLayouts() {
  static const std::vector<ArgField> selection = {{K::I32, "clientId"}, {K::I32, "value"},
                                                 {K::Zero4, "pad"}};
  static const std::vector<ArgField> skin = {{K::I32, "clientId"}, {K::I32, "value"}};
  static const std::vector<ArgField> timer = {{K::Byte, "flag"}, {K::F32, "seconds"}};
  static const std::vector<RpcLayout> layouts = {
      {"VersionCheck", {{K::Str, "version"}}},
      {"PartySize", {{K::I32, "size"}}},
      {"MinSoloLvl", {{K::I32, "level"}}},
      {"MaintStatusUpdt", {{K::Str, "status"}}},
      {"PlayerStatus", {{K::I64, "uid"}, {K::Bool, "flag1"}, {K::Bool, "flag2"},
                        {K::Str, "text1"}, {K::Str, "text2"}}},
      {"AddToQueue", {{K::I32, "matchType"}}},
      {"UpdateQueue", {{K::I32, "one"}, {K::I32, "zero1"}, {K::I32, "zero2"},
                       {K::I32, "participants"}, {K::I32, "participants2"},
                       {K::I32, "matchSize"}, {K::I32, "one2"}, {K::I32, "position"},
                       {K::F32, "queuedSeconds"}}},
      {"ExistingMatch", {}},
      {"EnterRoom", {{K::I32, "clientId"}, {K::Zero3, "pad"}, {K::I32, "matchType"},
                     {K::I32, "roomKind"}}},
      {"AddPlayer", {{K::I32, "clientId"}, {K::Str, "name"}, {K::Bool, "ready"},
                     {K::I32, "ship"}, {K::I32, "skin"}, {K::I32, "weapon"},
                     {K::I32, "weaponSkin"}, {K::I32, "avatar"}, {K::I32, "avatarSkin"},
                     {K::List, "ops"}, {K::List, "boosts"}, {K::I32, "team"},
                     {K::Zero4, "pad1"}, {K::Zero4, "pad2"}, {K::I32, "one"}}},
      {"RemovePlayer", {{K::I32, "clientId"}}},
      {"ATPR", {{K::I32, "clientId"}, {K::Bool, "flag"}, {K::I32, "ship"}, {K::I32, "weapon"},
                {K::I32, "avatar"}, {K::I32, "matchType"}}},
      {"FullRoomTimer", timer},
      {"ImminentTimer", timer},
      {"SelectShip", selection},
      {"SelectWeapon", selection},
      {"SelectAvatar", selection},
      {"SelectSkin", skin},
      {"SelectWSkin", skin},
      {"SelectASkin", skin},
      {"SelectOps", {{K::I32, "clientId"}, {K::List, "values"}}},
      {"SelectBoosts", {{K::I32, "clientId"}, {K::List, "values"}}},
      {"Ready", {{K::I32, "clientId"}, {K::Bool, "ready"}}},
      {"ReadyFail", {}},
      {"BeginMatch", {{K::Str, "zone"}, {K::Str, "host"}, {K::I32, "port"},
                      {K::I32, "matchType"}}},
      {"BeginOfflineBotMatch", {}},
      {"LocalPlayer", {{K::I32, "clientId"}}},
      {"RejoinFail", {}},
      {"DebugEndMatch", {}},
  };
  return layouts;
}

const char* KindName(ArgKind kind) {
  switch (kind) {
    case K::Byte: return "byte";
    case K::Bool: return "bool";
    case K::I32: return "int32";
    case K::I64: return "int64";
    case K::F32: return "float";
    case K::Str: return "string";
    case K::Zero3: return "3 bytes";
    case K::Zero4: return "4 bytes";
    case K::List: return "list";
  }
  return "?";
}

// Reads `n` raw bytes through the reader's own bounds check.
bool TakeBytes(R& reader, std::size_t n, std::string& out) {
  if (reader.failed || reader.size - reader.pos < n) {
    reader.failed = true;
    return false;
  }
  out = HexBytes(reader.data + reader.pos, n);
  reader.pos += n;
  return true;
}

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
    case K::Zero3:
    case K::Zero4: {
      std::string hex;
      if (!TakeBytes(reader, field.kind == K::Zero3 ? 3 : 4, hex)) return false;
      out += "[" + hex + "]";
      return true;
    }
    case K::List: {
      const unsigned count = reader.byte();
      if (reader.failed) return false;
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

const RpcLayout* FindRpcLayout(std::string_view name, Direction direction) {
  const auto& table = direction == Direction::ToServer ? ToServerLayouts() : ToClientLayouts();
  for (const RpcLayout& layout : table) {
    if (name == layout.name) return &layout;
  }
  return nullptr;
}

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
  if (reader.pos < reader.size) {
    if (!out.empty()) out += ' ';
    out += "extra=[" + HexBytes(reader.data + reader.pos, reader.size - reader.pos) + "]";
  }
  return out;
}

std::string Quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t shown = text.size() < limit ? text.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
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
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0f];
  }
  return out;
}

}  // namespace krv::cap
