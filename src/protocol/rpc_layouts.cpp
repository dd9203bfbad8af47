#include "protocol/rpc_layouts.h"

namespace krv {

const char* ArgKindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::Byte: return "byte";
    case ArgKind::Bool: return "bool";
    case ArgKind::I32: return "int32";
    case ArgKind::I64: return "int64";
    case ArgKind::F32: return "float";
    case ArgKind::Str: return "string";
    case ArgKind::Pad3: return "3 bytes";
    case ArgKind::Pad4: return "4 bytes";
    case ArgKind::Pad8: return "8 bytes";
    case ArgKind::List: return "list";
  }
  return "?";
}

std::span<const RpcLayout> RpcLayouts(Direction direction) {
  if (direction == Direction::ToServer) return kToServerLayouts;
  return kToClientLayouts;
}

const RpcLayout* FindRpcLayout(std::string_view name, Direction direction) {
  for (const RpcLayout& layout : RpcLayouts(direction)) {
    if (layout.name == name) return &layout;
  }
  return nullptr;
}

}  // namespace krv
