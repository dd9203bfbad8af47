// How many accounts one network may register a day: a budget per IPv4 /24
// and per IPv6 /48 (NetworkKey), so that no crowd of addresses, however
// many it spreads over a few networks, can fill the accounts file and close
// registration for everybody else. The per-address token bucket
// (rate_limit.cpp) paces one address; this caps what all the addresses of
// one network add up to.
//
// Each network has a bucket of `per_day` registrations that refills
// continuously over 24 hours: a whole school or LAN event behind one /24
// can register its `per_day` at once, and then one every 24 h / per_day.
// Only registrations that succeed are charged (Take after the store added
// the account); a refused one costs this budget nothing.
//
// At most kMaxTrackedNetworks buckets are kept. A full bucket says nothing
// a fresh one would not, so when the table is full the full ones go first;
// if none is, the one closest to full. A forger that wants its networks'
// budgets forgotten must thus keep that many other networks registering.
//
// Time is passed in, monotonic seconds. Not thread-safe: the caller holds
// its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace krv {

inline constexpr std::uint32_t kDefaultRegistrationsPerNetworkDay = 100;
inline constexpr std::size_t kMaxTrackedNetworks = 16384;
inline constexpr double kRegistrationBudgetSeconds = 24 * 3600;

struct RegistrationBudget {
  struct Bucket {
    double tokens = 0;
    double last_refill = 0;
  };
  std::uint32_t per_day = kDefaultRegistrationsPerNetworkDay;
  std::unordered_map<std::string, Bucket> networks;
};

// True when `network` may register one more account at `now`; otherwise
// `retry_after` holds the whole seconds until it may (at least 1).
bool RegistrationAllowed(RegistrationBudget& budget, const std::string& network, double now,
                         std::int32_t& retry_after);

// Charges one registration to `network` at `now`.
void ChargeRegistration(RegistrationBudget& budget, const std::string& network, double now);

}  // namespace krv
