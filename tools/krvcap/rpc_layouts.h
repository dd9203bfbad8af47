// Reading RPC arguments for people: the layouts of every RPC the lobby
// handles (client to server) and every RPC it sends (server to client) are
// the server's own table (protocol/rpc_layouts.h); this shows the values
// they split a payload into. A name without a layout is shown raw.
#pragma once

#include <string>
#include <string_view>

#include "lobby/rpc_reader.h"
#include "protocol/rpc_layouts.h"

namespace krv::cap {

using krv::ArgField;
using krv::ArgKind;
using krv::Direction;
using krv::FindRpcLayout;
using krv::RpcLayout;
using krv::RpcLayouts;

// The kind as `krvcap --layouts` prints it: "int32", "string", "list",
// "3 bytes", ...
inline const char* KindName(ArgKind kind) { return ArgKindName(kind); }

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
