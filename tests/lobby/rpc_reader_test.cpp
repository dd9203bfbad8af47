// The RPC argument reader and name decoding: exact consumption, the sticky
// failure flag, and the varint limits shared by names and strings.
#include "lobby/rpc_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace krv {
namespace {

// A payload is one flag byte, a varint length, the name, then the arguments. With {0xff, 0x02,
// 'O', 'k', 0x07} the arguments start at 1 + 1 + 2 = 4; a five-byte length for "hi" moves them to
// 1 + 5 + 2 = 8. The huge length decodes to 4294967295 with a single byte left, so it must be
// refused by comparison with what remains.
TEST(DecodeRpcName, NameAndArgumentPosition) {
  const struct {
    const char* what;
    Bytes payload;
    bool ok;
    std::string name;
    std::size_t args_at;
  } cases[] = {
      {"one byte has no name", {0x00}, false, "", 0},
      {"empty name, no arguments", {0x00, 0x00}, true, "", 2},
      {"flag byte is not examined", {0xff, 0x02, 'O', 'k', 0x07}, true, "Ok", 4},
      {"name cut short", {0x00, 0x05, 'A', 'B'}, false, "", 0},
      {"length varint cut short", {0x00, 0x81}, false, "", 0},
      {"length in five bytes", {0x00, 0x82, 0x80, 0x80, 0x80, 0x00, 'h', 'i'}, true, "hi", 8},
      {"length varint of six bytes", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, "", 0},
      {"huge length", {0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 'x'}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-empty start value makes the empty-name case meaningful: decoding has to overwrite it
    // with "".
    std::string name = "untouched";
    R reader;
    const bool ok = DecodeRpcName(c.payload.data(), c.payload.size(), name, reader);
    ASSERT_EQ(ok, c.ok);
    // After a failure the name and the reader are left unchecked, so callers must not rely on
    // either.
    if (!ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(reader.pos, c.args_at);
    EXPECT_FALSE(reader.failed);
  }
  // The encoder's example decodes back.
  Bytes args;
  AppendString(args, "1.0.6.3");
  const Bytes payload = MakeRpc("VersionCheck", args);
  // 1 flag byte + 1 length + 12 for the name + 1 length + 7 for the text = 22.
  ASSERT_EQ(payload.size(), 22u);
  std::string name;
  R reader;
  ASSERT_TRUE(DecodeRpcName(payload.data(), payload.size(), name, reader));
  EXPECT_EQ(name, "VersionCheck");
  EXPECT_EQ(reader.lstr(), "1.0.6.3");
  EXPECT_FALSE(reader.failed);
}

// Reads must follow the appends in order and width: 1 + 4 + 8 + 4 + 8 = 25 bytes. The value -1 has
// the same bytes in either byte order, while 0x01020304 changes if they are swapped.
TEST(R, FixedWidthReadsAreLittleEndianTwosComplement) {
  Bytes data{0xab};
  AppendI32(data, -1);
  AppendI64(data, -2);
  AppendI32(data, 0x01020304);
  AppendI64(data, 0x0102030405060708LL);
  R r(data.data(), data.size());
  EXPECT_EQ(r.byte(), 0xab);
  EXPECT_EQ(r.int32(), -1);
  EXPECT_EQ(r.int64(), -2);
  EXPECT_EQ(r.int32(), 0x01020304);
  EXPECT_EQ(r.int64(), 0x0102030405060708LL);
  EXPECT_FALSE(r.failed);
  // Consuming the last byte is not a failure; the flag is set by the read after it.
  EXPECT_EQ(r.pos, data.size());
  // Nothing left: the next read fails.
  EXPECT_EQ(r.byte(), 0);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.pos, data.size());
}

TEST(R, ShortReadFailsInPlaceAndTheFailureSticks) {
  const Bytes data{1, 2, 3};
  {
    R r(data.data(), data.size());
    // Four bytes are needed and three exist, so the read yields 0 and consumes none of them.
    EXPECT_EQ(r.int32(), 0);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(r.byte(), 0);  // a byte is there, but the reader has failed
    EXPECT_EQ(r.pos, 0u);
  }
  {
    // The third argument is the start position: from 1, two bytes remain for an eight-byte read.
    R r(data.data(), data.size(), 1);
    EXPECT_EQ(r.int64(), 0);
    EXPECT_EQ(r.pos, 1u);
    EXPECT_EQ(r.lstr(), "");
    EXPECT_EQ(r.pos, 1u);
  }
  {
    // A reader placed past its end fails instead of reading out of bounds.
    R r(data.data(), data.size(), 5);
    EXPECT_EQ(r.byte(), 0);
    EXPECT_TRUE(r.failed);
  }
}

// Unlike a fixed-width read, a failed string read keeps the length bytes it consumed, so {0x05,
// 'a', 'b'} stops at 1. A length may take five bytes; if the fifth still has its continuation bit,
// the sixth is not read and the position stays at 5. The bytes 0x81 0x01 mean 1 + 128 = 129, far
// more than the one byte that follows.
TEST(R, StringReads) {
  const struct {
    const char* what;
    Bytes data;
    std::string value;
    bool failed;
    std::size_t pos_after;
  } cases[] = {
      {"three bytes", {0x03, 'a', 'b', 'c'}, "abc", false, 4},
      {"cut short keeps the length consumed", {0x05, 'a', 'b'}, "", true, 1},
      {"empty string", {0x00, 'z'}, "", false, 1},
      {"length zero in five bytes", {0x80, 0x80, 0x80, 0x80, 0x00}, "", false, 5},
      {"fifth length byte still continues", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "", true, 5},
      {"length cut off inside the varint", {0x80, 0x80}, "", true, 2},
      {"nothing at all", {}, "", true, 0},
      {"two-byte length", {0x81, 0x01, 'q'}, "", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    R r(c.data.data(), c.data.size());
    EXPECT_EQ(r.lstr(), c.value);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.pos, c.pos_after);
  }
  // A long string whose length needs two bytes.
  Bytes data;
  // 200 is encoded as 0xc8 0x01, since 72 + 128 = 200.
  const std::string text(200, 'k');
  AppendString(data, text);
  R r(data.data(), data.size());
  EXPECT_EQ(r.lstr(), text);
  EXPECT_FALSE(r.failed);
}

// Handlers can read all their arguments without testing each one, because a failed reader stays
// failed and returns empty values.
TEST(R, HandlerReadsEverythingThenTestsOnce) {
  // The argument sequence of a login: int64, string, int64, int32, int32.
  Bytes full;
  AppendI64(full, 77);
  AppendString(full, "nick");
  AppendI64(full, 5);
  AppendI32(full, 1);
  AppendI32(full, 2);
  full.push_back(0x99);  // left-over bytes are ignored
  // Tries each prefix, from no bytes to the whole buffer, so the cut falls inside each argument
  // and on each boundary.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    R r(full.data(), cut);
    (void)r.int64();
    (void)r.lstr();
    (void)r.int64();
    (void)r.int32();
    const std::int32_t last = r.int32();
    // The arguments take 8 + 5 + 8 + 4 + 4 = 29 bytes and the buffer holds 30. Cuts 0 to 28 fail;
    // 29 and 30 succeed.
    EXPECT_EQ(r.failed, cut < full.size() - 1);
    if (!r.failed) {
      EXPECT_EQ(last, 2);
    }
  }
}

// ReadArgs follows the layout: padding stepped over, each kind read as its
// type, and on a cut payload the failure from the first missing field on.
TEST(R, ReadArgsFollowsTheLayout) {
  static constexpr ArgField kLayout[] = {{ArgKind::I32, "i"},   {ArgKind::Pad3, "padding"},
                                         {ArgKind::Bool, "t"},  {ArgKind::Str, "s"},
                                         {ArgKind::List, "l"},  {ArgKind::F32, "f"},
                                         {ArgKind::I64, "big"}, {ArgKind::Byte, "b"}};
  const Bytes full = EncodeArgs<kLayout>(-7, true, "abc", std::array<std::int32_t, 2>{4, 5}, 2.5f,
                                         std::int64_t{-9}, 250);
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    R r(full.data(), cut);
    const auto [i, t, s, l, f, big, b] = ReadArgs<kLayout>(r);
    EXPECT_EQ(r.failed, cut < full.size());
    if (!r.failed) {
      EXPECT_EQ(r.pos, full.size());
      EXPECT_EQ(i, -7);
      EXPECT_TRUE(t);
      EXPECT_EQ(s, "abc");
      EXPECT_EQ(l, (std::vector<std::int32_t>{4, 5}));
      EXPECT_EQ(f, 2.5f);
      EXPECT_EQ(big, -9);
      EXPECT_EQ(b, 250);
    } else {
      EXPECT_EQ(b, 0);  // read after the failure: zero
    }
  }
}

}  // namespace
}  // namespace krv
