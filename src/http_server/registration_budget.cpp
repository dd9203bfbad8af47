#include "http_server/registration_budget.h"

#include <algorithm>
#include <cmath>

namespace krv {

namespace {

// The bucket's tokens at `now`, without changing it.
double TokensAt(const RegistrationBudget& budget, const RegistrationBudget::Bucket& bucket,
                double now) {
  const double capacity = budget.per_day;
  const double refill = (now - bucket.last_refill) * capacity / kRegistrationBudgetSeconds;
  return std::min(capacity, bucket.tokens + std::max(0.0, refill));
}

// Makes room for one more network: the full buckets go, or else the one
// closest to full.
void Evict(RegistrationBudget& budget, double now) {
  const double capacity = budget.per_day;
  const std::size_t before = budget.networks.size();
  std::erase_if(budget.networks,
                [&](const auto& entry) { return TokensAt(budget, entry.second, now) >= capacity; });
  if (budget.networks.size() < before) return;
  auto fullest = budget.networks.begin();
  double most = -1;
  for (auto it = budget.networks.begin(); it != budget.networks.end(); ++it) {
    const double tokens = TokensAt(budget, it->second, now);
    if (tokens > most) {
      most = tokens;
      fullest = it;
    }
  }
  if (fullest != budget.networks.end()) budget.networks.erase(fullest);
}

}  // namespace

bool RegistrationAllowed(RegistrationBudget& budget, const std::string& network, double now,
                         std::int32_t& retry_after) {
  const auto it = budget.networks.find(network);
  if (it == budget.networks.end()) return budget.per_day > 0;
  const double tokens = TokensAt(budget, it->second, now);
  if (tokens >= 1) return true;
  const double wait = (1 - tokens) * kRegistrationBudgetSeconds / budget.per_day;
  retry_after = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(wait)));
  return false;
}

void ChargeRegistration(RegistrationBudget& budget, const std::string& network, double now) {
  auto it = budget.networks.find(network);
  if (it == budget.networks.end()) {
    if (budget.networks.size() >= kMaxTrackedNetworks) Evict(budget, now);
    it = budget.networks.emplace(network, RegistrationBudget::Bucket{double(budget.per_day), now})
             .first;
  }
  RegistrationBudget::Bucket& bucket = it->second;
  bucket.tokens = std::max(0.0, TokensAt(budget, bucket, now) - 1);
  bucket.last_refill = now;
}

}  // namespace krv
