// Encoders and the datagram splitter against hand-written byte strings.
#include "protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace krv {
namespace {

using ::testing::ElementsAreArray;

// Turns hex text into bytes, pairing digits after dropping all other characters. Spaces are
// therefore only for the reader: "0c 5665" and "0c5665" give the same three bytes.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative values other than EOF, which a
    // plain char can hold.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // Written as i + 1 < size so that empty text never underflows; a lone last digit is ignored.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each byte carries seven bits, and its high bit says that more follow. 128 has a zero low group,
// written 80, then 01; 16384 is 1 << 14, so two empty groups come before the 01.
TEST(Varint, EncodesLowGroupFirst) {
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},          {127, "7f"},          {128, "80 01"},
      {16384, "80 80 01"}, {4294967295u, "ff ff ff ff 0f"},
      // Only the low 32 bits are written.
      {0x100000005ull, "05"},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendVarint(out, c.value);
    EXPECT_EQ(out, Hex(c.hex)) << c.value;
  }
}

// The first byte is channel * 8 + type, then come the sequence number, low byte first, and a
// varint length. For channel 17 and type 1 that is 137, or 89; sequence 300 is 2c 01; length 200
// is c8 01. The system message's length of 9 counts the id byte, 65 for 101, plus eight payload
// bytes.
TEST(Encoders, MatchWorkedExamples) {
  EXPECT_EQ(MakeSystemMsg(101, Hex("01 02 03 04 05 06 07 08")),
            Hex("07 00 00 09 65 01 02 03 04 05 06 07 08"));
  EXPECT_EQ(MakeAck(0, 17, 1), Hex("03 00 00 03 11 01 00"));

  const Bytes payload(200, 0xab);
  const Bytes data = MakeDataMsg(1, 17, 300, payload);
  // Must stop the test on failure, because the iterator ranges below assume at least five bytes.
  ASSERT_EQ(data.size(), 205u);
  EXPECT_THAT(Bytes(data.begin(), data.begin() + 5), ElementsAreArray(Hex("89 2c 01 c8 01")));
  EXPECT_EQ(Bytes(data.begin() + 5, data.end()), payload);

  // The header keeps only the low three bits of the type.
  EXPECT_EQ(MakeDataMsg(9, 2, 0x0102, {}), Hex("11 02 01 00"));
}

// The 22 bytes are the flag, a length byte, 12 name bytes, another length byte and the 7
// characters of the argument.
TEST(Encoders, RpcCarriesFlagNameAndArguments) {
  Bytes args;
  AppendString(args, "1.0.6.3");
  const Bytes rpc = MakeRpc("VersionCheck", args);
  EXPECT_EQ(rpc.size(), 22u);
  EXPECT_EQ(rpc, Hex("00 0c 56657273696f6e436865636b 07 312e302e362e33"));
  EXPECT_EQ(MakeRpc("", {}), Hex("00 00"));
}

// Holds its own copy of the payload, so it can be compared after the callback has returned. The
// defaulted equality is what lets whole vectors be compared.
struct Seen {
  std::uint8_t type;
  std::uint8_t channel;
  std::uint16_t seq;
  Bytes payload;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Split(const Bytes& datagram) {
  std::vector<Seen> seen;
  SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& m) {
    seen.push_back({m.type, m.channel, m.seq, Bytes(m.data, m.data + m.len)});
  });
  return seen;
}

// A zero byte where a message would start is skipped as padding. A message whose header or payload
// is cut short is not reported, but those before it are: in the one-byte-short case 0a declares
// ten bytes and nine follow, so only the first message remains.
TEST(SplitDatagram, TableOfDatagrams) {
  const struct {
    const char* name;
    const char* datagram;
    std::vector<Seen> expected;
  } cases[] = {
      {"only padding", "00 00 00 00", {}},
      {"empty datagram", "", {}},
      {"one message", "89 05 00 02 aa bb", {{1, 17, 5, {0xaa, 0xbb}}}},
      {"back to back with padding between",
       "89 01 00 01 aa 00 00 8b 02 00 03 11 01 00",
       {{1, 17, 1, {0xaa}}, {3, 17, 2, {0x11, 0x01, 0x00}}}},
      {"last payload one byte short keeps the earlier ones",
       "07 00 00 01 03 89 01 00 0a 01 02 03 04 05 06 07 08 09",
       {{7, 0, 0, {0x03}}}},
      {"header cut after one byte", "89", {}},
      {"header cut after two bytes", "89 01", {}},
      {"header ending the datagram gives an empty payload", "07 00 00", {{7, 0, 0, {}}}},
      {"varint cut at the end is the length gathered so far (0 here)", "89 01 00 80",
       {{1, 17, 1, {}}}},
      {"declared length beyond the datagram", "0f 00 00 80 01 aa", {}},
      {"system message on channel 1", "0f 00 00 01 64", {{7, 1, 0, {0x64}}}},
      {"groups past the fifth fold into the low bits",
       // 81 80 80 80 80 01: group 0 = 1, group 5 = 1 << (35 % 32) = 8 -> 9
       "89 00 00 81 80 80 80 80 01 01 02 03 04 05 06 07 08 09",
       {{1, 17, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(Hex(c.datagram)), c.expected) << c.name;
  }
}

TEST(SplitDatagram, TwoByteVarintLength) {
  Bytes datagram = Hex("89 07 00 80 01");
  datagram.resize(datagram.size() + 128, 0x5a);
  const auto seen = Split(datagram);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, Bytes(128, 0x5a));
  // 80 01 declares 128 bytes, which fitted exactly; with 127 left the message is withheld whole,
  // not delivered shortened.
  datagram.pop_back();
  EXPECT_TRUE(Split(datagram).empty());
}

TEST(SplitDatagram, PayloadsAreViewsIntoTheDatagram) {
  const Bytes datagram = Hex("89 01 00 02 aa bb");
  const std::uint8_t* seen = nullptr;
  SplitDatagram(datagram.data(), datagram.size(), [&](const Msg& m) { seen = m.data; });
  // The payload starts after one header byte, two sequence bytes and one length byte. A callback
  // that keeps the pointer must keep the datagram alive too.
  EXPECT_EQ(seen, datagram.data() + 4);
}

}  // namespace
}  // namespace krv
