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

std::size_t Home(const RateTable& table, std::uint64_t key) {
  return static_cast<std::size_t>(MixIndexKey(key, table.seed)) & (table.index.size() - 1);
}

// The index position holding the key, or the empty one where it would go.
std::size_t Probe(const RateTable& table, std::uint64_t key) {
  const std::size_t mask = table.index.size() - 1;
  std::size_t at = Home(table, key);
  while (table.index[at] != kNoSlot && table.sources[table.index[at] - 1].source != key) {
    at = (at + 1) & mask;
  }
  return at;
}

void IndexSlot(RateTable& table, std::size_t slot) {
  table.index[Probe(table, table.sources[slot].source)] = static_cast<std::uint32_t>(slot + 1);
}

// Takes the key out of the index, moving back the entries behind it that
// may then be found sooner, so that no probe ever needs a tombstone.
void Unindex(RateTable& table, std::uint64_t key) {
  const std::size_t mask = table.index.size() - 1;
  std::size_t hole = Probe(table, key);
  if (table.index[hole] == kNoSlot) return;
  table.index[hole] = kNoSlot;
  for (std::size_t at = (hole + 1) & mask; table.index[at] != kNoSlot; at = (at + 1) & mask) {
    const std::size_t home = Home(table, table.sources[table.index[at] - 1].source);
    // It stays where it is when its home lies after the hole, up to here.
    if (((at - home) & mask) < ((at - hole) & mask)) continue;
    table.index[hole] = table.index[at];
    table.index[at] = kNoSlot;
    hole = at;
  }
}

// Keeps the index at most half used, rebuilding it from the slots when it
// doubles.
void MakeIndexRoom(RateTable& table) {
  if (2 * (table.sources.size() + 1) <= table.index.size()) return;
  std::size_t size = table.index.empty() ? kFirstIndexSize : 2 * table.index.size();
  while (2 * (table.sources.size() + 1) > size) size *= 2;
  table.index.assign(size, kNoSlot);
  for (std::size_t slot = 0; slot < table.sources.size(); ++slot) IndexSlot(table, slot);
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
  Unindex(table, victim->source);
  return static_cast<std::size_t>(victim - table.sources.data());
}


// The source's slot, taking it in (in a slot of its own or the least
// valuable source's) if it is new.
RateLimit& SourceLimit(RateTable& table, std::uint64_t key, double t) {
  if (!table.index.empty()) {
    const std::uint32_t found = table.index[Probe(table, key)];
    if (found != kNoSlot) return table.sources[found - 1];
  }
  // The slots never move: reserved once, never grown past that. A table
  // holds one source at the least.
  const std::size_t room = std::max<std::size_t>(table.capacity, 1);
  if (table.sources.capacity() == 0) table.sources.reserve(room);
  std::size_t slot = table.sources.size();
  if (slot < std::min(room, table.sources.capacity())) {
    MakeIndexRoom(table);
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

RateTable::RateTable() : seed(DrawIndexSeed()) {}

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
  if (table.index.empty()) return nullptr;
  const std::uint32_t found = table.index[Probe(table, AddressKey(from))];
  return found == kNoSlot ? nullptr : &table.sources[found - 1];
}


}  // namespace krv
