// The rate table at its capacity, with hand-set times: whom a newcomer
// makes it forget, and that its index finds every source held, and none
// forgotten, however long sources come and go through the same slots.
#include "admission/rate_limits.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace krv {
namespace {

sockaddr_in Source(std::uint32_t n) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Addresses of 127.0.0.0/8 and ports that run together, as a flood's do.
  addr.sin_addr.s_addr = htonl((127u << 24) | ((n / 1000) & 0xffffff));
  addr.sin_port = htons(static_cast<std::uint16_t>(20000 + n % 1000));
  return addr;
}

// 43 datagrams in one window: the third refusal blocks for 15 s, so that a
// datagram a second later, in a new window, is still refused.
void Block(RateTable& table, const sockaddr_in& from, double t) {
  for (int i = 0; i < 43; ++i) (void)RateLimitAccept(table, from, t);
  ASSERT_FALSE(RateLimitAccept(table, from, t + 1));
}

TEST(RateTable, ForgetsAnEndedBlockThenTheOldestOpenThenTheEarliestBlock) {
  RateTable table;
  table.capacity = 3;
  const sockaddr_in ended = Source(1), old_open = Source(2), young_open = Source(3);
  Block(table, ended, 1);
  EXPECT_TRUE(RateLimitAccept(table, old_open, 10));
  EXPECT_TRUE(RateLimitAccept(table, young_open, 11));
  // At 20 the first block (to 16) is over: that source goes before any open
  // one.
  EXPECT_TRUE(RateLimitAccept(table, Source(4), 20));
  EXPECT_EQ(FindRateLimit(table, ended), nullptr);
  EXPECT_NE(FindRateLimit(table, old_open), nullptr);
  // Then the open source used longest ago, though a blocked one is older.
  Block(table, Source(4), 21);
  EXPECT_TRUE(RateLimitAccept(table, Source(5), 22));
  EXPECT_EQ(FindRateLimit(table, old_open), nullptr);
  EXPECT_NE(FindRateLimit(table, Source(4)), nullptr);
  // With every source blocked, the one whose block ends first.
  Block(table, young_open, 23);
  Block(table, Source(5), 24);
  EXPECT_TRUE(RateLimitAccept(table, Source(6), 25));
  EXPECT_EQ(FindRateLimit(table, Source(4)), nullptr);
  EXPECT_NE(FindRateLimit(table, young_open), nullptr);
  EXPECT_NE(FindRateLimit(table, Source(5)), nullptr);
  // A source forgotten starts over with a fresh window.
  EXPECT_TRUE(RateLimitAccept(table, ended, 26));
}

TEST(RateTable, FindsWhatItHoldsThroughLongChurn) {
  RateTable table;
  table.capacity = 100;
  const std::uint32_t kSources = 20000;
  for (std::uint32_t n = 0; n < kSources; ++n) {
    ASSERT_TRUE(RateLimitAccept(table, Source(n), 1.0 + n * 1e-4));
    // A few held sources are heard again now and then, so that the slots
    // are reused out of arrival order.
    if (n % 7 == 0 && n >= 50) {
      ASSERT_TRUE(RateLimitAccept(table, Source(n - 50), 1.0 + n * 1e-4));
    }
  }
  EXPECT_EQ(table.sources.size(), 100u);
  std::uint32_t held = 0;
  for (std::uint32_t n = 0; n < kSources; ++n) {
    const RateLimit* limit = FindRateLimit(table, Source(n));
    if (limit == nullptr) continue;
    ++held;
    EXPECT_GE(n, kSources - 200) << "an old source is still found";
  }
  EXPECT_EQ(held, 100u);
  // The most recent 50 are held whatever else happened.
  for (std::uint32_t n = kSources - 50; n < kSources; ++n) {
    EXPECT_NE(FindRateLimit(table, Source(n)), nullptr) << n;
  }
}

}  // namespace
}  // namespace krv
