// The peer key, built in place for every entry of the table, from the
// narrowest address and port to the widest, which fill its buffer exactly.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/peer_table.h"

namespace krv {
namespace {

TEST(PeerKey, DottedAddressColonAndDecimalPort) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7", 51234, "10.0.0.7:51234"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
  };
  for (const Case& c : cases) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET, c.address, &addr.sin_addr), 1);
    EXPECT_EQ(PeerKey(addr), c.key);
  }
}

}  // namespace
}  // namespace krv
