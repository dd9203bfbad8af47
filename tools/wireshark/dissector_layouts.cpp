// Writes the Wireshark dissector with its RPC layouts made from the
// server's own table (protocol/rpc_layouts.h), and the offsets of the
// system messages' bodies from theirs (protocol/system_layouts.h). The dissector is written by
// hand except for the section between its two marker lines, which this
// program fills in:
//   dissector_layouts IN.lua OUT.lua   IN with the section made anew
//   dissector_layouts                  the section alone, on standard output
// The build writes the dissector it installs this way, and a test holds the
// committed tools/wireshark/krvserv.lua to what it gives.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "protocol/rpc_layouts.h"
#include "protocol/system_layouts.h"

namespace {

constexpr std::string_view kBegin =
    "-- BEGIN RPC LAYOUTS (made from src/protocol/rpc_layouts.h by the build; edit them there)\n";
constexpr std::string_view kEnd = "-- END RPC LAYOUTS\n";

const char* LuaKind(krv::ArgKind kind) {
  switch (kind) {
    case krv::ArgKind::Byte: return "byte";
    case krv::ArgKind::Bool: return "bool";
    case krv::ArgKind::I32: return "i32";
    case krv::ArgKind::I64: return "i64";
    case krv::ArgKind::F32: return "f32";
    case krv::ArgKind::Str: return "str";
    case krv::ArgKind::Pad3: return "pad3";
    case krv::ArgKind::Pad4: return "pad4";
    case krv::ArgKind::Pad8: return "pad8";
    case krv::ArgKind::List: return "list";
  }
  return "?";
}

// `local to_server = { Name = { {"kind", "field"}, ... }, ... }`, one name a
// line, in the table's order.
std::string LuaTable(const char* variable, krv::Direction direction) {
  std::string out = std::string("local ") + variable + " = {\n";
  for (const krv::RpcLayout& layout : krv::RpcLayouts(direction)) {
    out += "  ";
    out += layout.name;
    out += " = {";
    for (std::size_t i = 0; i < layout.args.size(); ++i) {
      out += i == 0 ? " " : ", ";
      out += std::string("{\"") + LuaKind(layout.args[i].kind) + "\", \"";
      out += layout.args[i].name;
      out += "\"}";
    }
    out += layout.args.empty() ? "},\n" : " },\n";
  }
  return out + "}\n";
}

// `name = { field = {offset, size, count}, ..., size = total }` for a
// system message's body: a field that repeats (the reply's times) is given
// once, with its first offset and how many there are.
std::string LuaBody(const char* name, std::span<const krv::BodyField> fields) {
  std::string out = std::string("  ") + name + " = {";
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t count = 1;
    while (i + count < fields.size() && fields[i + count].name == fields[i].name) ++count;
    out += " ";
    out += fields[i].name;
    out += " = {" + std::to_string(at) + ", " + std::to_string(fields[i].size) + ", " +
           std::to_string(count) + "},";
    at += fields[i].size * count;
    i += count - 1;
  }
  return out + " size = " + std::to_string(at) + " },\n";
}

std::string Section() {
  return std::string(kBegin) + LuaTable("to_server", krv::Direction::ToServer) +
         LuaTable("to_client", krv::Direction::ToClient) + "local system_bodies = {\n" +
         LuaBody("connect", krv::sys::kConnectFixed) +
         LuaBody("connectreply", krv::sys::kConnectReply) + LuaBody("ping", krv::sys::kPing) +
         "}\n" + std::string(kEnd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    const std::string section = Section();
    std::fwrite(section.data(), 1, section.size(), stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs("usage: dissector_layouts [IN.lua OUT.lua]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "dissector_layouts: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const std::string source = text.str();
  const std::size_t begin = source.find(kBegin);
  const std::size_t end = begin == std::string::npos ? begin : source.find(kEnd, begin);
  if (end == std::string::npos) {
    std::fprintf(stderr, "dissector_layouts: %s: the marker lines of the layouts are missing\n",
                 argv[1]);
    return 1;
  }
  const std::string made = source.substr(0, begin) + Section() + source.substr(end + kEnd.size());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << made;
  out.close();
  if (!out) {
    std::fprintf(stderr, "dissector_layouts: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
