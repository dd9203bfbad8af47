#include "admission/rate_limits.h"

#include <algorithm>

#include "admission/address_index.h"

namespace krv {

namespace {

constexpr std::uint32_t kRateWindowLimit = 40;
constexpr std::uint32_t kRateStrikesBeforeBlock = 2;
constexpr double kRateBlockSeconds = std::min(3 * 5.0, 60.0);

constexpr std::size_t kFirstIndexSize = 16;
constexpr std::uint32_t kNoSlot = 0;

// An index slot names its source's slot, whose record holds the key.
struct SourceKeys {
  static std::uint32_t Empty() { return kNoSlot; }
  static bool IsEmpty(std::uint32_t slot) { return slot == kNoSlot; }
  std::uint64_t KeyOf(std::uint32_t slot) const { return sources[slot - 1].source; }
  const std::vector<RateLimit>& sources;
};

// The slot of the source with this key, or null.
RateLimit* FindSource(RateTable& table, std::uint64_t key) {
  const std::uint32_t* found = OpenFind(table.index, key, SourceKeys{table.sources});
  return found != nullptr ? &table.sources[*found - 1] : nullptr;
}

void IndexSlot(RateTable& table, std::size_t slot) {
  OpenInsert(table.index, static_cast<std::uint32_t>(slot + 1), kFirstIndexSize,
             SourceKeys{table.sources});
}

bool Blocked(const RateLimit& limit) { return limit.order.linked() && limit.blocked_until > 0; }

// The slot of the source that matters least, forgotten: one whose block is
// over, else the one not blocked used longest ago, else the one whose
// block ends first.
std::size_t MakeRoom(RateTable& table, double t) {
  RateLimit* victim = table.blocked.front();
  if (victim == nullptr || victim->blocked_until > t) {
    if (RateLimit* open = table.open.front()) victim = open;
  }
  (Blocked(*victim) ? table.blocked : table.open).Unlink(*victim);
  OpenErase(table.index, victim->source, SourceKeys{table.sources});
  return static_cast<std::size_t>(victim - table.sources.data());
}


// The source's slot, taking it in (in a slot of its own or the least
// valuable source's) if it is new.
RateLimit& SourceLimit(RateTable& table, std::uint64_t key, double t) {
  if (RateLimit* found = FindSource(table, key)) return *found;
  // The slots never move: reserved once, never grown past that. A table
  // holds one source at the least.
  const std::size_t room = std::max<std::size_t>(table.capacity, 1);
  if (table.sources.capacity() == 0) table.sources.reserve(room);
  std::size_t slot = table.sources.size();
  if (slot < std::min(room, table.sources.capacity())) {
    table.sources.emplace_back();
  } else {
    slot = MakeRoom(table, t);
    table.sources[slot] = RateLimit{};
  }
  table.sources[slot].source = key;
  IndexSlot(table, slot);
  return table.sources[slot];
}

}  // namespace

RateTable::RateTable() { index.seed = DrawIndexSeed(); }

RateLimit& TrackSource(RateTable& table, const sockaddr_in& from, double t) {
  RateLimit& limit = SourceLimit(table, AddressKey(from), t);
  // A source is always on one of the lists, so that it can be forgotten.
  if (!limit.order.linked()) table.open.PushBack(limit);
  return limit;
}

bool RateLimitAccept(RateTable& table, const sockaddr_in& from, double t) {
  RateLimit& limit = TrackSource(table, from, t);
  if (limit.blocked_until > t) return false;
  if (limit.blocked_until > 0) {
    // The block is over: the source is open again, its strikes cleared
    // when the block began.
    table.blocked.Unlink(limit);
    limit.blocked_until = 0;
  }
  table.open.PushBack(limit);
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
    table.open.Unlink(limit);
    table.blocked.PushBack(limit);
  }
  return false;
}

const RateLimit* FindRateLimit(const RateTable& table, const sockaddr_in& from) {
  const std::uint32_t* found = OpenFind(table.index, AddressKey(from), SourceKeys{table.sources});
  return found != nullptr ? &table.sources[*found - 1] : nullptr;
}


}  // namespace krv
