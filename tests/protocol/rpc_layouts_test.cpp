// The RPC layout table and the encoder that writes through it: every kind
// and padding laid out as the wire has them, and the table's own rules
// (one layout a name and direction, one meaning a field name).
#include "protocol/rpc_layouts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace krv {
namespace {

// One field of every kind, padding in front, between and behind.
constexpr ArgField kEveryKind[] = {
    {ArgKind::Pad3, "padding"}, {ArgKind::Byte, "b"},  {ArgKind::Bool, "t"},
    {ArgKind::I32, "i"},        {ArgKind::Pad4, "gap"}, {ArgKind::I64, "l"},
    {ArgKind::F32, "f"},        {ArgKind::Str, "s"},    {ArgKind::List, "pair"},
    {ArgKind::Pad8, "tail"}};

TEST(RpcLayouts, EncodeArgsWritesEachKindAndThePaddingInOrder) {
  const Bytes out = EncodeArgs<kEveryKind>(200, true, -2, std::int64_t{1} << 40, 1.0f, "ab",
                                           std::array<std::int32_t, 2>{1, -1});
  const Bytes expected = {0, 0, 0,                          // padding
                          200,                              // byte
                          1,                                // bool
                          0xfe, 0xff, 0xff, 0xff,           // int32 -2
                          0, 0, 0, 0,                       // gap
                          0, 0, 0, 0, 0, 1, 0, 0,           // int64 2^40
                          0x00, 0x00, 0x80, 0x3f,           // float 1.0
                          2, 'a', 'b',                      // string
                          2, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,  // list
                          0, 0, 0, 0, 0, 0, 0, 0};          // tail
  EXPECT_EQ(out, expected);
}

TEST(RpcLayouts, EveryNameHasOneLayoutAndEveryFieldOneKind) {
  // The dissector registers krv.<rpc in lower case>.<field> once for both
  // directions, so a field of one name means one kind wherever it appears.
  std::map<std::string, ArgKind> kinds;
  for (const Direction direction : {Direction::ToServer, Direction::ToClient}) {
    std::set<std::string_view> names;
    for (const RpcLayout& layout : RpcLayouts(direction)) {
      SCOPED_TRACE(std::string(layout.name));
      EXPECT_TRUE(names.insert(layout.name).second) << "two layouts of one name";
      EXPECT_EQ(FindRpcLayout(layout.name, direction), &layout);
      std::set<std::string_view> fields;
      for (const ArgField& field : layout.args) {
        EXPECT_TRUE(fields.insert(field.name).second) << field.name << " twice";
        std::string abbreviation = std::string(layout.name) + "." + std::string(field.name);
        for (char& c : abbreviation) c = static_cast<char>(std::tolower(c));
        const auto [at, fresh] = kinds.emplace(abbreviation, field.kind);
        EXPECT_TRUE(fresh || at->second == field.kind) << abbreviation << " has two kinds";
      }
    }
  }
  EXPECT_EQ(FindRpcLayout("SelectOps", Direction::ToServer), nullptr);
  ASSERT_NE(FindRpcLayout("PlayerStatus", Direction::ToServer), nullptr);
  EXPECT_EQ(FindRpcLayout("PlayerStatus", Direction::ToServer)->args.size(), 1u);
  EXPECT_EQ(FindRpcLayout("PlayerStatus", Direction::ToClient)->args.size(), 5u);
}

}  // namespace
}  // namespace krv
