// The argument bytes of the RPCs the lobby sends, against worked examples
// and a table of seats.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lobby/rpc_args.h"

namespace krv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates hex groups ("e8 03 00 00") and raw text pieces.
struct Wire {
  // Each call appends here and returns the same object, so pieces chain in wire order. Reading
  // bytes at the end of a chain is fine as long as it is copied or used within the same
  // expression, before the temporary goes.
  Bytes bytes;
  // Reads two digits at a time and skips spaces, so "e8 03" appends 0xe8 and 0x03. Digits must
  // come in pairs; text that is not hex makes std::stoi throw and fails the test.
  Wire& Hex(const std::string& hex) {
    for (std::size_t i = 0; i < hex.size();) {
      if (hex[i] == ' ') {
        ++i;
        continue;
      }
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      i += 2;
    }
    return *this;
  }
  // Appends the characters without a length, so the caller writes the length byte with Hex first.
  Wire& Text(const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
};

// Comparing text instead of vectors makes a failure print both sides as readable hex. Each byte
// gives its high digit first, so 0xe8 becomes "e8".
std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A macro and not a function, so that a failure is reported at the line of the test that used it.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(ToHex(actual), ToHex(expected))

TEST(RpcArgs, WorkedExamples) {
  EXPECT_BYTES(MakeEnterRoomArgs(7, 2, 3),
               Wire().Hex("07 00 00 00 00 00 00 02 00 00 00 03 00 00 00").bytes);
  // 10.0f is 0x41200000, sent low byte first after a leading 01.
  EXPECT_BYTES(MakeTimerArgs(10.0f), Wire().Hex("01 00 00 20 41").bytes);
  const Bytes begin = MakeBeginMatchArgs("Zone-MOBA", "127.0.0.1", 6112, 2);
  // Two strings of 9 characters with a length byte each make 20, and the port and match type add 4
  // each. The port 6112 is 0x17e0, hence e0 17 00 00.
  EXPECT_EQ(begin.size(), 28u);
  EXPECT_BYTES(begin, Wire()
                          .Hex("09")
                          .Text("Zone-MOBA")
                          .Hex("09")
                          .Text("127.0.0.1")
                          .Hex("e0 17 00 00 02 00 00 00")
                          .bytes);

  // The skins are left out on purpose: a bot's unset skin goes out as 0, while a player's unset
  // choice goes out as -1.
  const BotInfo bot{.bot_id = 1000, .team = 1, .name = "Bot 1", .ship = 3, .weapon = 4,
                    .avatar = 5};
  const Bytes bot_args = MakeBotAddPlayerArgs(bot);
  // 64 bytes besides the name's characters, plus the 5 of "Bot 1".
  EXPECT_EQ(bot_args.size(), 69u);
  EXPECT_BYTES(bot_args, Wire()
                             .Hex("e8 03 00 00 05")
                             .Text("Bot 1")
                             .Hex("01 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00")
                             .Hex("05 00 00 00 00 00 00 00")
                             .Hex("02 ff ff ff ff ff ff ff ff 02 ff ff ff ff ff ff ff ff")
                             .Hex("01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")
                             .bytes);
}

TEST(RpcArgs, AddPlayerSeats) {
  // Shows the defaults of a seat: each choice, skin, op and boost goes out as ff ff ff ff, which
  // is -1.
  RoomClient nothing_chosen;
  nothing_chosen.client_id = 5;
  nothing_chosen.user_id = 77;  // never sent
  nothing_chosen.tech = "t";    // never sent

  RoomClient everything_chosen;
  // Four different bytes make the order visible: the id must appear as 04 03 02 01.
  everything_chosen.client_id = 0x01020304;
  everything_chosen.team = 1;
  everything_chosen.ready = true;
  // Every choice has its own number, so two swapped fields would change the bytes. 11 and 12 must
  // appear as 0b and 0c, the ship directly followed by its skin.
  everything_chosen.ship = 11;
  everything_chosen.skin = 12;
  everything_chosen.weapon = 21;
  everything_chosen.weapon_skin = 22;
  everything_chosen.avatar = 31;
  everything_chosen.avatar_skin = 32;
  everything_chosen.ops = {41, 42};
  everything_chosen.boosts = {51, 52};
  everything_chosen.connected = false;  // never sent
  everything_chosen.disconnected_at = 9.5;

  struct Case {
    const char* label;
    RoomClient seat;
    // An absent name and an empty one differ: the first is sent as "player", the second as a zero
    // length with no characters.
    std::optional<std::string_view> name;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"nothing chosen, no name", nothing_chosen, std::nullopt,
       Wire()
           .Hex("05 00 00 00 06")
           .Text("player")
           .Hex("00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff")
           .Hex("02 ff ff ff ff ff ff ff ff 02 ff ff ff ff ff ff ff ff")
           .Hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")
           .bytes},
      {"everything chosen, each choice then its skin", everything_chosen, "player",
       Wire()
           .Hex("04 03 02 01 06")
           .Text("player")
           .Hex("01 0b 00 00 00 0c 00 00 00 15 00 00 00 16 00 00 00 1f 00 00 00 20 00 00 00")
           .Hex("02 29 00 00 00 2a 00 00 00 02 33 00 00 00 34 00 00 00")
           .Hex("01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")
           .bytes},
      {"empty name", nothing_chosen, "",
       Wire()
           .Hex("05 00 00 00 00")
           .Hex("00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff")
           .Hex("02 ff ff ff ff ff ff ff ff 02 ff ff ff ff ff ff ff ff")
           .Hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")
           .bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes got = MakeAddPlayerArgs(c.seat, c.name);
    // 63 bytes and the name's length byte, then the name itself; an absent name counts as the 6
    // characters of "player".
    EXPECT_EQ(got.size(), 63u + 1 + (c.name ? c.name->size() : 6));
    EXPECT_BYTES(got, c.expected);
  }
}

// BotInfo is given no readiness here, yet the byte after the name is 01. Ops and boosts still go
// out as two entries of -1 each, so a bot's seat has the same layout as a player's.
TEST(RpcArgs, BotSeatsAreReadyWithoutOpsOrBoosts) {
  const BotInfo bot{.bot_id = 1003, .team = 0, .name = "Bot 12", .ship = 4, .weapon = 1,
                    .avatar = 4, .skin = 7, .weapon_skin = 8, .avatar_skin = 9};
  EXPECT_BYTES(MakeBotAddPlayerArgs(bot),
               Wire()
                   .Hex("eb 03 00 00 06")
                   .Text("Bot 12")
                   .Hex("01 04 00 00 00 07 00 00 00 01 00 00 00 08 00 00 00 04 00 00 00 09 00 00 00")
                   .Hex("02 ff ff ff ff ff ff ff ff 02 ff ff ff ff ff ff ff ff")
                   .Hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")
                   .bytes);
}

TEST(RpcArgs, ShortBuilders) {
  // The id and the value are followed by a third int32 that is 0 here and is not among the inputs.
  EXPECT_BYTES(MakeSelectionArgs(3, -1), Wire().Hex("03 00 00 00 ff ff ff ff 00 00 00 00").bytes);
  // The count is a full int32, but each element takes a single byte.
  EXPECT_BYTES(MakeSelectionArrayArgs(3, {0, 1}),
               Wire().Hex("03 00 00 00 02 00 00 00 00 01 00 00 00").bytes);
  EXPECT_BYTES(MakeReadyArgs(9, false), Wire().Hex("09 00 00 00 00").bytes);
  EXPECT_BYTES(MakeReadyArgs(9, true), Wire().Hex("09 00 00 00 01").bytes);
  EXPECT_BYTES(MakeTimerArgs(0.0f), Wire().Hex("01 00 00 00 00").bytes);
  // An empty string still takes its length byte. The port occupies four bytes, so 65535 is ff ff
  // 00 00 and cannot be mistaken for a match type of -1.
  EXPECT_BYTES(MakeBeginMatchArgs("", "h", 65535, -1),
               Wire().Hex("00 01").Text("h").Hex("ff ff 00 00 ff ff ff ff").bytes);
  // The flag byte comes second although it is the last input.
  EXPECT_BYTES(MakeATPRArgs(2, 3, 4, 5, 6, true),
               Wire().Hex("02 00 00 00 01 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00").bytes);
  EXPECT_BYTES(MakeATPRArgs(2, -1, -1, -1, 1, false),
               Wire().Hex("02 00 00 00 00 ff ff ff ff ff ff ff ff ff ff ff ff 01 00 00 00").bytes);
  // The first value takes eight bytes, unlike the int32 ids above; two flag bytes and two empty
  // strings bring the total to 12.
  EXPECT_BYTES(MakePlayerStatusArgs(42, false, false, "", ""),
               Wire().Hex("2a 00 00 00 00 00 00 00 00 00 00 00").bytes);
  // -1 fills all eight bytes with ff, and the differing flags show their order.
  EXPECT_BYTES(MakePlayerStatusArgs(-1, true, false, "pc:0042", "x"),
               Wire()
                   .Hex("ff ff ff ff ff ff ff ff 01 00 07")
                   .Text("pc:0042")
                   .Hex("01")
                   .Text("x")
                   .bytes);
  EXPECT_BYTES(MakeInt32Args(8), Wire().Hex("08 00 00 00").bytes);
}

// Nine fields of four bytes make 36. The first input, 4, appears twice in a row, and the leading
// 1, 0, 0 and the 1 after the 10 are not inputs. 1.5f is 0x3fc00000, hence 00 00 c0 3f.
TEST(RpcArgs, UpdateQueueLayout) {
  const Bytes got = MakeUpdateQueueArgs(4, 10, 2, 1.5f);
  EXPECT_EQ(got.size(), 36u);
  EXPECT_BYTES(got, Wire()
                        .Hex("01 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 04 00 00 00")
                        .Hex("0a 00 00 00 01 00 00 00 02 00 00 00 00 00 c0 3f")
                        .bytes);
}

}  // namespace
}  // namespace krv
