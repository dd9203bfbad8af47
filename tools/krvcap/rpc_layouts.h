// The argument layouts of every RPC the lobby handles (client to server) and
// every RPC it sends (server to client), for reading traffic. Arguments
// carry no tags on the wire, so a reader needs the name's layout to split
// them; a name without one is shown raw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lobby/rpc_reader.h"

namespace krv::cap {

enum class Direction { ToServer, ToClient };

enum class ArgKind {
  Byte,   // one byte, shown in decimal
  Bool,   // one byte, 0 or 1
  I32,
  I64,
  F32,
  Str,    // varint length and bytes
  Pad3,   // filler bytes the server writes as zeros, 3, 4 or 8 of them
  Pad4,
  Pad8,
  List,   // a count byte, then that many int32
};

struct ArgField {
  ArgKind kind;
  const char* name;
};

struct RpcLayout {
  const char* name;
  std::vector<ArgField> args;
};

// The layout of the RPC of that name travelling in that direction, or null.
const RpcLayout* FindRpcLayout(std::string_view name, Direction direction);

// Every layout of that direction, in a fixed order.
const std::vector<RpcLayout>& RpcLayouts(Direction direction);

// The kind as `krvcap --layouts` prints it: "int32", "string", "list",
// "3 bytes", ...
const char* KindName(ArgKind kind);

// "uid=42 text=\"ticket\" ..." for the arguments under the reader. A read
// that fails ends the text with where the arguments were cut short; bytes
// left after the last argument are shown in hex.
std::string DescribeArgs(const RpcLayout& layout, R& reader);

// Text as a quoted C-style literal: printable ASCII as itself, quote and
// backslash escaped, every other byte as \xNN; longer texts are cut at
// `limit` bytes with the full length noted.
std::string Quote(std::string_view text, std::size_t limit = 200);

// Lower-case hex pairs separated by spaces ("01 02 ff").
std::string HexBytes(const std::uint8_t* data, std::size_t n);

}  // namespace krv::cap
