// The account API's per-address rate limit: a token bucket of 5 that
// refills continuously at one token per 10 seconds, and a 75-second block
// after five refusals. At most 1024 addresses are tracked; a new address
// beyond that evicts the one whose text sorts first. Beside it, under the
// same lock, the daily registration budget of each network
// (registration_budget.h).
#include <algorithm>
#include <cmath>

#include "clock/clock.h"
#include "http_server/http_server.h"

namespace krv {

namespace {

constexpr double kBucketCapacity = 5.0;
constexpr double kRefillSecondsPerToken = 10.0;
constexpr std::int32_t kStrikesBeforeBlock = 4;  // the fifth refusal blocks
constexpr double kBlockSeconds = 75.0;
constexpr std::int32_t kRetryAfterSeconds = 10;
constexpr std::size_t kMaxBuckets = 1024;

}  // namespace

bool TakeRateToken(HttpServer::RateBucket& bucket, double now, std::int32_t& retry_after) {
  if (bucket.last_refill == 0) bucket.last_refill = now;
  if (bucket.blocked_until > now) {
    // The refill keeps accruing during the block.
    retry_after = std::max<std::int32_t>(
        1, static_cast<std::int32_t>(std::ceil(bucket.blocked_until - now)));
    return false;
  }
  const double available = bucket.tokens + (now - bucket.last_refill) / kRefillSecondsPerToken;
  bucket.last_refill = now;
  if (available >= kBucketCapacity) {
    bucket.tokens = kBucketCapacity - 1;
    return true;
  }
  bucket.tokens = available;
  if (available >= 1) {
    bucket.tokens = available - 1;
    return true;
  }
  if (++bucket.strikes > kStrikesBeforeBlock) {
    bucket.strikes = 0;
    bucket.blocked_until = now + kBlockSeconds;
  }
  retry_after = kRetryAfterSeconds;
  return false;
}

bool HttpServer::AllowAccountRequest(const std::string& peer, std::int32_t& retry_after) {
  std::lock_guard<std::mutex> lock(rate_mutex);
  if (rate_buckets.size() > kMaxBuckets - 1 && rate_buckets.count(peer) == 0) {
    rate_buckets.erase(rate_buckets.begin());
  }
  const double now = MonotonicSeconds();
  return TakeRateToken(rate_buckets[peer], now, retry_after);
}

bool HttpServer::AllowRegistrationFrom(const std::string& network, std::int32_t& retry_after) {
  std::lock_guard<std::mutex> lock(rate_mutex);
  return RegistrationAllowed(registration_budget, network, MonotonicSeconds(), retry_after);
}

void HttpServer::ChargeRegistrationTo(const std::string& network) {
  std::lock_guard<std::mutex> lock(rate_mutex);
  ChargeRegistration(registration_budget, network, MonotonicSeconds());
}

}  // namespace krv
