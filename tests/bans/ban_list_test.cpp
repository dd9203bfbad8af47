// The ban list's pure parts: what a target covers at the edges of its
// prefix, which targets are refused, expiry against a hand-set clock, and
// the file text's round trip and its faults.
#include "bans/ban_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace krv {
namespace {

std::uint32_t V4(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

std::array<std::uint8_t, 16> V6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

Ban MakeBan(const std::string& target, std::int64_t expires = 0) {
  Ban ban;
  std::string error;
  EXPECT_TRUE(ParseBanTarget(target, ban.target, error)) << target << ": " << error;
  ban.created = 1000;
  ban.expires = expires;
  return ban;
}

TEST(BanTargetTest, AcceptsAddressesPrefixesAndUidsInCanonicalForm) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},     {"198.51.100.7/32", "198.51.100.7"},
      {"203.0.113.0/24", "203.0.113.0/24"}, {"128.0.0.0/1", "128.0.0.0/1"},
      {"2001:db8::1", "2001:db8::1"},       {"2001:DB8:1::/48", "2001:db8:1::/48"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},      {"::ffff:10.1.2.0/120", "10.1.2.0/24"},
      {"uid:42", "uid:42"},
  };
  for (const auto& c : cases) {
    BanTarget target;
    std::string error;
    ASSERT_TRUE(ParseBanTarget(c.text, target, error)) << c.text << ": " << error;
    EXPECT_EQ(BanTargetText(target), c.canonical) << c.text;
  }
}

TEST(BanTargetTest, RefusesWhatWouldBanTooMuchOrIsMalformed) {
  const char* refused[] = {"0.0.0.0/0", "10.0.0.0/33", "::/0", "2001:db8::/129",
                           "10.0.0.7/24",  // host bits past the prefix
                           "2001:db8::1/48", "10.0.0.0/", "10.0.0.0/x", "10.0.0", "host.example",
                           "uid:0", "uid:-3", "uid:", "uid:12a", "", "10.0.0.1:5000"};
  for (const char* text : refused) {
    BanTarget target;
    std::string error;
    EXPECT_FALSE(ParseBanTarget(text, target, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  BanTarget target;
  std::string error;
  ASSERT_FALSE(ParseBanTarget("10.0.0.7/24", target, error));
  EXPECT_NE(error.find("10.0.0.0/24"), std::string::npos) << error;
}

TEST(BanSetTest, IPv4PrefixesCoverExactlyTheirRange) {
  const BanSet set = CompileBans({MakeBan("203.0.113.0/24"), MakeBan("198.51.100.7")}, 0);
  const struct {
    const char* address;
    bool banned;
  } cases[] = {
      {"203.0.112.255", false}, {"203.0.113.0", true},   {"203.0.113.255", true},
      {"203.0.114.0", false},   {"198.51.100.6", false}, {"198.51.100.7", true},
      {"198.51.100.8", false},  {"0.0.0.0", false},      {"255.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Banned(set, V4(c.address)), c.banned) << c.address;
}

TEST(BanSetTest, OverlappingAndAdjacentRangesMergeWithoutLosingAny) {
  const BanSet set = CompileBans({MakeBan("10.0.0.0/24"), MakeBan("10.0.0.128/25"),
                                  MakeBan("10.0.1.0/24"), MakeBan("255.255.255.255"),
                                  MakeBan("10.0.0.0/8")},
                                 0);
  EXPECT_EQ(set.ipv4.size(), 2u);
  EXPECT_TRUE(IsIPv4Banned(set, V4("10.255.255.255")));
  EXPECT_FALSE(IsIPv4Banned(set, V4("11.0.0.0")));
  EXPECT_TRUE(IsIPv4Banned(set, V4("255.255.255.255")));
  EXPECT_FALSE(IsIPv4Banned(set, V4("255.255.255.254")));
}

TEST(BanSetTest, IPv6PrefixesOf48And64CoverTheirNetworksOnly) {
  const BanSet set = CompileBans({MakeBan("2001:db8:1::/48"), MakeBan("2001:db8:2:5::/64")}, 0);
  const struct {
    const char* address;
    bool banned;
  } cases[] = {
      {"2001:db8:1::", true},           {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:0:ffff::1", false},    {"2001:db8:2::1", false},
      {"2001:db8:2:5::1", true},        {"2001:db8:2:5:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2:6::", false},        {"2001:db8:2:4:ffff:ffff:ffff:ffff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv6Banned(set, V6(c.address)), c.banned) << c.address;
  EXPECT_FALSE(IsIPv4Banned(set, V4("32.1.13.184")));
}

TEST(BanSetTest, UidsAreLookedUpExactly) {
  const BanSet set = CompileBans({MakeBan("uid:42"), MakeBan("uid:7")}, 0);
  EXPECT_TRUE(IsUserBanned(set, 42));
  EXPECT_TRUE(IsUserBanned(set, 7));
  EXPECT_FALSE(IsUserBanned(set, 43));
  EXPECT_FALSE(IsIPv4Banned(set, 42));
}

TEST(BanSetTest, ABanEndsAtItsTime) {
  const std::vector<Ban> bans = {MakeBan("10.0.0.1", 2000), MakeBan("uid:5", 3000),
                                 MakeBan("10.0.0.2")};
  const BanSet before = CompileBans(bans, 1999);
  EXPECT_TRUE(IsIPv4Banned(before, V4("10.0.0.1")));
  EXPECT_EQ(before.next_expiry, 2000);
  const BanSet at_end = CompileBans(bans, 2000);
  EXPECT_FALSE(IsIPv4Banned(at_end, V4("10.0.0.1")));
  EXPECT_TRUE(IsUserBanned(at_end, 5));
  EXPECT_EQ(at_end.next_expiry, 3000);
  const BanSet later = CompileBans(bans, 5000);
  EXPECT_FALSE(IsUserBanned(later, 5));
  EXPECT_TRUE(IsIPv4Banned(later, V4("10.0.0.2")));
  EXPECT_EQ(later.next_expiry, 0);
}

TEST(BanSetTest, CoversMatchesAnAddressAgainstAPrefix) {
  BanTarget address;
  std::string error;
  ASSERT_TRUE(ParseBanTarget("10.0.0.200", address, error));
  EXPECT_TRUE(BanCovers(MakeBan("10.0.0.0/24").target, address));
  EXPECT_TRUE(BanCovers(MakeBan("10.0.0.200").target, address));
  EXPECT_FALSE(BanCovers(MakeBan("10.0.1.0/24").target, address));
  EXPECT_FALSE(BanCovers(MakeBan("uid:5").target, address));
}

TEST(BanDurationTest, UnitsAndBounds) {
  std::int64_t seconds = 0;
  ASSERT_TRUE(ParseBanDuration("90s", seconds));
  EXPECT_EQ(seconds, 90);
  ASSERT_TRUE(ParseBanDuration("30m", seconds));
  EXPECT_EQ(seconds, 1800);
  ASSERT_TRUE(ParseBanDuration("2h", seconds));
  EXPECT_EQ(seconds, 7200);
  ASSERT_TRUE(ParseBanDuration("7d", seconds));
  EXPECT_EQ(seconds, 604800);
  ASSERT_TRUE(ParseBanDuration("1w", seconds));
  EXPECT_EQ(seconds, 604800);
  for (const char* bad : {"0s", "5", "s", "-5m", "5y", "99999999999999999d", "3661d", "1.5h"}) {
    EXPECT_FALSE(ParseBanDuration(bad, seconds)) << bad;
  }
}

TEST(BanTextTest, RoundTripsAndLeavesOutWhatExpired) {
  std::vector<Ban> bans = {MakeBan("203.0.113.0/24", 1800000000), MakeBan("uid:4242"),
                           MakeBan("2001:db8:1::/48", 1000000000)};
  bans[0].reason = "flood na porta do lobby";
  bans[1].reason = "apelido ofensivo — çã";
  const std::string text = FormatBanText(bans);
  EXPECT_NE(text.find("203.0.113.0/24 1970-01-01T00:16:40Z 2027-01-15T08:00:00Z flood na porta"),
            std::string::npos)
      << text;
  std::vector<Ban> read;
  std::string error;
  ASSERT_TRUE(ParseBanText(text, 1500000000, read, error)) << error;
  ASSERT_EQ(read.size(), 2u);  // the IPv6 ban ended in 2001
  EXPECT_EQ(read[0].target, bans[0].target);
  EXPECT_EQ(read[0].expires, 1800000000);
  EXPECT_EQ(read[0].reason, bans[0].reason);
  EXPECT_EQ(read[1].expires, 0);
  EXPECT_EQ(read[1].reason, bans[1].reason);
}

TEST(BanTextTest, ToleratesCommentsBlankLinesAndCrLf) {
  std::vector<Ban> read;
  std::string error;
  ASSERT_TRUE(ParseBanText("# comentário\n\n10.0.0.0/8   2027-01-01T00:00:00Z  -  \r\n", 0, read,
                           error))
      << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].reason, "");
}

TEST(BanTextTest, RefusesABadFileWholeNamingTheLine) {
  const struct {
    std::string text;
    const char* line;
  } cases[] = {
      {"10.0.0.1 2027-01-01T00:00:00Z -\nbogus 2027-01-01T00:00:00Z -\n", "linha 2"},
      {"10.0.0.1 2027-01-01 -\n", "linha 1"},
      {"10.0.0.1 2027-02-30T00:00:00Z -\n", "linha 1"},
      {"10.0.0.1 2027-01-01T00:00:00Z never\n", "linha 1"},
      {"10.0.0.1 2027-01-01T00:00:00Z - \x01\n", "linha 1"},
      {"10.0.0.1 2027-01-01T00:00:00Z - \xff\xfe\n", "linha 1"},
      {"10.0.0.1 2027-01-01T00:00:00Z - " + std::string(kMaxBanReasonBytes + 1, 'x') + "\n",
       "linha 1"},
      {"10.0.0.1\n", "linha 1"},
      {"uid:5 2027-01-01T00:00:00Z -\nuid:5 2027-01-01T00:00:00Z -\n", "linha 2"},
      {"0.0.0.0/0 2027-01-01T00:00:00Z -\n", "linha 1"},
      {"# " + std::string(kMaxBanLineBytes, '#') + "\n", "linha 1"},
  };
  for (const auto& c : cases) {
    std::vector<Ban> read = {MakeBan("uid:1")};
    std::string error;
    EXPECT_FALSE(ParseBanText(c.text, 0, read, error)) << c.text;
    EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
    EXPECT_TRUE(read.empty());
  }
}

TEST(BanTextTest, HoldsAtMostTheLargestList) {
  std::string text;
  for (std::size_t i = 0; i <= kMaxBans; ++i) {
    text += "uid:" + std::to_string(i + 1) + " 2027-01-01T00:00:00Z -\n";
  }
  std::vector<Ban> read;
  std::string error;
  EXPECT_FALSE(ParseBanText(text, 0, read, error));
  EXPECT_NE(error.find("mais de 10000 bans"), std::string::npos) << error;
  text.resize(text.rfind("uid:"));
  EXPECT_TRUE(ParseBanText(text, 0, read, error)) << error;
  EXPECT_EQ(read.size(), kMaxBans);
}

}  // namespace
}  // namespace krv
