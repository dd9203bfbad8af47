#include "lobby/rate_limits.h"

#include <algorithm>

namespace krv {

namespace {

constexpr std::uint32_t kRateWindowLimit = 40;
constexpr std::uint32_t kRateStrikesBeforeBlock = 2;
constexpr double kRateBlockSeconds = std::min(3 * 5.0, 60.0);

bool Blocked(const RateLimit& limit) { return limit.order.linked() && limit.blocked_until > 0; }

// The source that matters least: one whose block is over, else the one not
// blocked used longest ago, else the one whose block ends first.
void MakeRoom(RateTable& table, double t) {
  RateLimit* victim = table.blocked.front();
  if (victim == nullptr || victim->blocked_until > t) {
    if (RateLimit* open = table.open.front()) victim = open;
  }
  if (victim == nullptr) return;
  (Blocked(*victim) ? table.blocked : table.open).Unlink(victim->order);
  EraseAddress(table.index, victim->source);
  table.sources.erase(victim->source);
}

}  // namespace

bool RateLimitAccept(RateTable& table, const sockaddr_in& from, double t) {
  const std::uint64_t key = AddressKey(from);
  RateLimit* found = FindAddress(table.index, key);
  if (found == nullptr) {
    if (table.sources.size() >= table.capacity) MakeRoom(table, t);
    found = &table.sources.try_emplace(key).first->second;
    found->source = key;
    InsertAddress(table.index, key, found);
  }
  RateLimit& limit = *found;
  if (limit.blocked_until > t) return false;
  if (limit.blocked_until > 0) {
    // The block is over: the source is open again, its strikes cleared
    // when the block began.
    table.blocked.Unlink(limit.order);
    limit.blocked_until = 0;
  }
  table.open.PushBack(limit.order, &limit);
  if (limit.window_start == 0 || t - limit.window_start >= 1.0) {
    limit.window_start = t;
    limit.window_count = 1;
    return true;
  }
  ++limit.window_count;
  if (limit.window_count <= kRateWindowLimit) return true;
  ++limit.strikes;
  if (limit.strikes > kRateStrikesBeforeBlock) {
    limit.strikes = 0;
    limit.blocked_until = t + kRateBlockSeconds;
    table.open.Unlink(limit.order);
    table.blocked.PushBack(limit.order, &limit);
  }
  return false;
}

const RateLimit* FindRateLimit(const RateTable& table, const sockaddr_in& from) {
  return FindAddress(table.index, AddressKey(from));
}

void PrefetchRateLimit(const RateTable& table, const sockaddr_in& from) {
  if (const RateLimit* limit = FindAddress(table.index, AddressKey(from))) {
    __builtin_prefetch(limit);
  }
}

void PrefetchRateNeighbours(const RateTable& table, const sockaddr_in& from) {
  const RateLimit* limit = FindAddress(table.index, AddressKey(from));
  if (limit == nullptr) return;
  if (const ListHook<RateLimit>* before = limit->order.prev) __builtin_prefetch(before);
  if (const ListHook<RateLimit>* after = limit->order.next) __builtin_prefetch(after);
}

}  // namespace krv
