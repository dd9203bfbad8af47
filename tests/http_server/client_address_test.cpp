// Client addresses as the caps and the rate limit count them, and the
// client a trusted proxy names in X-Forwarded-For.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_server/client_address.h"
#include "http_server/forwarded_for.h"

namespace krv {
namespace {

std::string Text(const std::optional<ClientAddress>& address) {
  return address ? AddressText(*address) : "none";
}

TEST(ClientAddress, ParsedAndSpelledCanonically) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:0DB8:0000::0001", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // mapped: the IPv4 client
      {"::192.0.2.1", "::192.0.2.1"},     // compatible form: a plain IPv6 address
      {"010.0.0.1", "none"},
      {"192.0.2.1 ", "none"},
      {"[::1]", "none"},
      {"fe80::1%lo", "none"},
      {"::1:", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ParseClientAddress(c.text)), c.expected) << c.text;
}

TEST(ClientAddress, KeysCountIpv4ByAddressAndSlash24AndIpv6BySlash64AndSlash48) {
  const auto host = [](const char* text) { return HostKey(*ParseClientAddress(text)); };
  const auto network = [](const char* text) { return NetworkKey(*ParseClientAddress(text)); };
  EXPECT_NE(host("192.0.2.1"), host("192.0.2.2"));
  EXPECT_EQ(network("192.0.2.1"), network("192.0.2.254"));
  EXPECT_NE(network("192.0.2.1"), network("192.0.3.1"));
  EXPECT_EQ(host("2001:db8:1:2::1"), host("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(host("2001:db8:1:2::1"), host("2001:db8:1:3::1"));
  EXPECT_EQ(network("2001:db8:1:2::1"), network("2001:db8:1:ffff::1"));
  EXPECT_NE(network("2001:db8:1::1"), network("2001:db8:2::1"));
  // The families never share a key, whatever their bytes.
  EXPECT_NE(host("192.0.2.1"), host("c000:201::"));
  EXPECT_NE(network("192.0.2.1"), network("c000:200::"));
  EXPECT_EQ(host("::ffff:192.0.2.1"), host("192.0.2.1"));

  EXPECT_EQ(RateKey(*ParseClientAddress("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(RateKey(*ParseClientAddress("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::/64");
}

TEST(ForwardedFor, TheLastEntryNamesTheClient) {
  const struct {
    const char* header;
    const char* expected;
  } cases[] = {
      // Two forward proxies: the last entry is the client the trusted
      // proxy saw.
      {"10.0.0.1, 10.0.0.2, 10.0.0.3", "10.0.0.3"},
      {"203.0.113.7", "203.0.113.7"},
      {" \t192.0.2.1\t ", "192.0.2.1"},
      {"10.0.0.1,2001:DB8::7", "2001:db8::7"},
      {"2001:db8::1, ::ffff:192.0.2.9", "192.0.2.9"},
      {"10.0.0.1, ", "none"},
      {"10.0.0.1, unknown", "none"},
      {"10.0.0.1 10.0.0.2", "none"},
      {"192.0.2.1:8080", "none"},
      {"[2001:db8::1]", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(LastForwardedAddress(c.header)), c.expected) << c.header;
  }
}

}  // namespace
}  // namespace krv
