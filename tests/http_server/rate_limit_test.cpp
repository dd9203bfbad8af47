// The account API's token bucket on an explicit clock, and the bound on
// the number of buckets.
#include <gtest/gtest.h>

#include "http_server/http_server.h"

namespace krv {
namespace {

constexpr double kT0 = 1000.0;

struct Bucket {
  HttpServer::RateBucket state;
  std::int32_t retry_after = -1;
  bool Take(double now) {
    retry_after = -1;
    return TakeRateToken(state, now, retry_after);
  }
};

TEST(RateBucketTest, FiveQuickRequestsPassAndTheSixthWaitsTenSeconds) {
  Bucket bucket;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.Take(kT0 + i * 0.01)) << i;
  EXPECT_FALSE(bucket.Take(kT0 + 0.1));
  EXPECT_EQ(bucket.retry_after, 10);
  // One token comes back every ten seconds, continuously.
  EXPECT_FALSE(bucket.Take(kT0 + 9.0));
  EXPECT_TRUE(bucket.Take(kT0 + 10.1));
  EXPECT_FALSE(bucket.Take(kT0 + 10.2));
  // A long pause refills to five, not beyond.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.Take(kT0 + 500 + i * 0.01)) << i;
  EXPECT_FALSE(bucket.Take(kT0 + 500.1));
}

TEST(RateBucketTest, TheFifthRefusalBlocksFor75Seconds) {
  Bucket bucket;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.Take(kT0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(bucket.Take(kT0 + 1));
    EXPECT_EQ(bucket.retry_after, 10);
  }
  // The refusal that starts the block still says 10.
  EXPECT_FALSE(bucket.Take(kT0 + 2));
  EXPECT_EQ(bucket.retry_after, 10);
  EXPECT_DOUBLE_EQ(bucket.state.blocked_until, kT0 + 77);
  // During the block: the remaining seconds rounded up, at least 1.
  EXPECT_FALSE(bucket.Take(kT0 + 2));
  EXPECT_EQ(bucket.retry_after, 75);
  EXPECT_FALSE(bucket.Take(kT0 + 40.5));
  EXPECT_EQ(bucket.retry_after, 37);
  EXPECT_FALSE(bucket.Take(kT0 + 76.9999));
  EXPECT_EQ(bucket.retry_after, 1);
  // The refill went on during the block: the bucket is full afterwards.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.Take(kT0 + 77)) << i;
  EXPECT_FALSE(bucket.Take(kT0 + 77));
  EXPECT_EQ(bucket.retry_after, 10);
}

TEST(RateBucketTest, StrikesSurviveSuccessfulRequests) {
  Bucket bucket;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.Take(kT0));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(bucket.Take(kT0));
  EXPECT_TRUE(bucket.Take(kT0 + 10));  // a token came back
  EXPECT_FALSE(bucket.Take(kT0 + 10));  // fifth strike in all
  EXPECT_FALSE(bucket.Take(kT0 + 11));
  EXPECT_EQ(bucket.retry_after, 74);
}

TEST(RateLimitTest, EachAddressHasItsOwnBucket) {
  HttpServer server("127.0.0.1", 1, "unused.json", "/nonexistent/page.html");
  std::int32_t retry_after = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.AllowAccountRequest("10.0.0.1", retry_after));
  EXPECT_FALSE(server.AllowAccountRequest("10.0.0.1", retry_after));
  EXPECT_EQ(retry_after, 10);
  EXPECT_TRUE(server.AllowAccountRequest("10.0.0.2", retry_after));
}

// With 1024 buckets, a new address removes the one whose text sorts first
// ("10.0.0.1" before "9.0.0.1") and keeps the others.
TEST(RateLimitTest, ANewAddressBeyond1024EvictsTheFirstInTextOrder) {
  HttpServer server("127.0.0.1", 1, "unused.json", "/nonexistent/page.html");
  std::int32_t retry_after = 0;
  const auto exhaust = [&](const std::string& address) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.AllowAccountRequest(address, retry_after));
    ASSERT_FALSE(server.AllowAccountRequest(address, retry_after));
  };
  exhaust("10.0.0.1");
  exhaust("9.0.0.1");
  for (int i = 0; i < 1022; ++i) {
    const std::string address = "20.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(server.AllowAccountRequest(address, retry_after));
  }
  // 1024 buckets: known addresses evict nothing.
  EXPECT_FALSE(server.AllowAccountRequest("10.0.0.1", retry_after));
  EXPECT_TRUE(server.AllowAccountRequest("30.0.0.1", retry_after));  // evicts 10.0.0.1
  EXPECT_FALSE(server.AllowAccountRequest("9.0.0.1", retry_after));  // kept, still empty
  EXPECT_TRUE(server.AllowAccountRequest("10.0.0.1", retry_after));  // a fresh bucket
}

}  // namespace
}  // namespace krv
