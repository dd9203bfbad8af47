// The open-addressed hash table under the admission's indexes (the peer
// table's address index and the rate table's index of sources): linear
// probing over 64-bit keys in one flat array of slots, a power of two of
// them and at most half used, so that a probe stays short; an erase moves
// the slots after it back (no tombstones), so that a table that churns does
// not slow down; where a key lands depends on a seed drawn per table, so
// that keys chosen by a flooder do not pile up on one run of slots.
//
// What a slot holds is the caller's: `Keys` says which slot is empty, what
// an empty slot is and the key a full slot holds (which may be read through
// the slot, as the rate table reads it from the record a slot numbers):
//
//   struct Keys {
//     static Slot Empty();
//     static bool IsEmpty(const Slot& slot);
//     std::uint64_t KeyOf(const Slot& slot) const;  // of a full slot only
//   };
//
// Guarantees: a lookup, an insert and an erase cost a few slots whatever
// the count, an insert now and then also a rehash of the whole array
// (amortised over the inserts). The caller must not insert a key that is
// present, and must keep the key of every full slot unchanged while it is
// in the table. Nothing here is safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv {

// A seed for a table's slot mix, drawn from the random device (or, without
// one, the clock), and the mix itself: a bijection of the seeded key whose
// every bit moves the low bits that pick a slot.
std::uint64_t DrawIndexSeed();
inline std::uint64_t MixIndexKey(std::uint64_t key, std::uint64_t seed) {
  // The finaliser of a well-known 64-bit mix.
  std::uint64_t h = key ^ seed;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

template <typename Slot>
struct OpenTable {
  std::vector<Slot> slots;  // empty, or a power of two of them
  std::size_t count = 0;    // full slots
  std::uint64_t seed = 0;
};

template <typename Slot>
std::size_t OpenHome(const OpenTable<Slot>& table, std::uint64_t key) {
  return static_cast<std::size_t>(MixIndexKey(key, table.seed)) & (table.slots.size() - 1);
}

// The position of the slot holding `key`, or of the empty slot where it
// would go. The table must have slots.
template <typename Slot, typename Keys>
std::size_t OpenProbe(const OpenTable<Slot>& table, std::uint64_t key, const Keys& keys) {
  const std::size_t mask = table.slots.size() - 1;
  std::size_t at = OpenHome(table, key);
  while (!Keys::IsEmpty(table.slots[at]) && keys.KeyOf(table.slots[at]) != key) {
    at = (at + 1) & mask;
  }
  return at;
}

// The slot holding `key`, or null.
template <typename Slot, typename Keys>
const Slot* OpenFind(const OpenTable<Slot>& table, std::uint64_t key, const Keys& keys) {
  if (table.slots.empty()) return nullptr;
  const Slot& slot = table.slots[OpenProbe(table, key, keys)];
  return Keys::IsEmpty(slot) ? nullptr : &slot;
}

// Makes the table hold `first` slots when it has none, and doubles it
// (rehashing every slot) while one more would fill it past half.
template <typename Slot, typename Keys>
void OpenReserveOne(OpenTable<Slot>& table, std::size_t first, const Keys& keys) {
  if (2 * (table.count + 1) <= table.slots.size()) return;
  std::size_t size = table.slots.empty() ? first : 2 * table.slots.size();
  while (2 * (table.count + 1) > size) size *= 2;
  std::vector<Slot> old(size, Keys::Empty());
  old.swap(table.slots);
  for (const Slot& slot : old) {
    if (!Keys::IsEmpty(slot)) table.slots[OpenProbe(table, keys.KeyOf(slot), keys)] = slot;
  }
}

// Files a full slot whose key the table does not hold, growing the table
// (to `first` slots when it has none) if need be.
template <typename Slot, typename Keys>
void OpenInsert(OpenTable<Slot>& table, const Slot& slot, std::size_t first, const Keys& keys) {
  OpenReserveOne(table, first, keys);
  table.slots[OpenProbe(table, keys.KeyOf(slot), keys)] = slot;
  ++table.count;
}

// Empties the slot of `key`, moving back the slots after it that may then
// be found sooner; nothing when the key is absent.
template <typename Slot, typename Keys>
void OpenErase(OpenTable<Slot>& table, std::uint64_t key, const Keys& keys) {
  if (table.slots.empty()) return;
  const std::size_t mask = table.slots.size() - 1;
  std::size_t hole = OpenProbe(table, key, keys);
  if (Keys::IsEmpty(table.slots[hole])) return;
  // Backward shift: every slot of the run after the hole that may live in
  // it (its home is not between the hole and itself) moves into it.
  for (std::size_t next = (hole + 1) & mask; !Keys::IsEmpty(table.slots[next]);
       next = (next + 1) & mask) {
    const std::size_t home = OpenHome(table, keys.KeyOf(table.slots[next]));
    if (((next - home) & mask) < ((next - hole) & mask)) continue;
    table.slots[hole] = table.slots[next];
    hole = next;
  }
  table.slots[hole] = Keys::Empty();
  --table.count;
}

}  // namespace krv
