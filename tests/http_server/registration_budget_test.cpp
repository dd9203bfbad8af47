// The daily registration budget of a network on an explicit clock: what a
// network may register at once and then per day, that only registrations
// charge it, and which networks the bounded table forgets first.
#include "http_server/registration_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace krv {
namespace {

// A network key of the test's own: `prefix` and a number.
std::string Network(const char* prefix, std::size_t n) {
  std::string key = prefix;
  key += std::to_string(n);
  return key;
}

constexpr double kT0 = 5000.0;
constexpr double kDay = kRegistrationBudgetSeconds;

TEST(RegistrationBudgetTest, ANetworkRegistersItsDailyBudgetAtOnceThenOneAtATime) {
  RegistrationBudget budget;
  budget.per_day = 4;
  std::int32_t retry_after = -1;
  const struct {
    double at;
    bool allowed;
    std::int32_t retry_after;  // when refused
  } steps[] = {
      {kT0, true, 0},
      {kT0, true, 0},
      {kT0 + 1, true, 0},
      {kT0 + 2, true, 0},
      {kT0 + 3.5, false, 21597},  // a quarter of a day after the first, less the time gone
      {kT0 + kDay / 4 - 1.5, false, 2},
      {kT0 + kDay / 4 + 1, true, 0},
      {kT0 + kDay / 4 + 1.5, false, 21599},
      // A week later: the budget again, not seven of them.
      {kT0 + 7 * kDay, true, 0},
      {kT0 + 7 * kDay, true, 0},
      {kT0 + 7 * kDay, true, 0},
      {kT0 + 7 * kDay, true, 0},
      {kT0 + 7 * kDay, false, 21600},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    retry_after = -1;
    const bool allowed = RegistrationAllowed(budget, "net-a", step.at, retry_after);
    EXPECT_EQ(allowed, step.allowed);
    if (allowed) {
      ChargeRegistration(budget, "net-a", step.at);
    } else {
      EXPECT_EQ(retry_after, step.retry_after);
    }
  }
  // Another network has its own budget; asking charges nothing.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(RegistrationAllowed(budget, "net-b", kT0, retry_after));
  EXPECT_EQ(budget.networks.count("net-b"), 0u);
}

TEST(RegistrationBudgetTest, AFullTableForgetsRefilledNetworksBeforeSpentOnes) {
  RegistrationBudget budget;
  budget.per_day = 2;
  std::int32_t retry_after = 0;
  // One network spends its whole budget; the rest of the table, one
  // registration each, refills while the spent one is still spent.
  ChargeRegistration(budget, "spent", kT0);
  ChargeRegistration(budget, "spent", kT0);
  for (std::size_t i = 1; i < kMaxTrackedNetworks; ++i) {
    ChargeRegistration(budget, Network("net", i), kT0);
  }
  ASSERT_EQ(budget.networks.size(), kMaxTrackedNetworks);
  // Half a day on: the others are full again, "spent" only half way.
  ChargeRegistration(budget, "newcomer", kT0 + kDay / 2 + 1);
  EXPECT_EQ(budget.networks.count("spent"), 1u);
  EXPECT_EQ(budget.networks.count("newcomer"), 1u);
  EXPECT_LT(budget.networks.size(), kMaxTrackedNetworks);
  EXPECT_TRUE(RegistrationAllowed(budget, "spent", kT0 + kDay / 2 + 1, retry_after));
  ChargeRegistration(budget, "spent", kT0 + kDay / 2 + 1);
  EXPECT_FALSE(RegistrationAllowed(budget, "spent", kT0 + kDay / 2 + 1, retry_after));
  // With no full bucket left, the one closest to full goes.
  RegistrationBudget tight;
  tight.per_day = 2;
  for (std::size_t i = 0; i < kMaxTrackedNetworks; ++i) {
    ChargeRegistration(tight, Network("n", i), kT0 + static_cast<double>(i));
  }
  ChargeRegistration(tight, "late", kT0 + kMaxTrackedNetworks);
  EXPECT_EQ(tight.networks.count("n0"), 0u);  // charged earliest, so refilled most
  EXPECT_EQ(tight.networks.count("n1"), 1u);
  EXPECT_EQ(tight.networks.size(), kMaxTrackedNetworks);
}

}  // namespace
}  // namespace krv
