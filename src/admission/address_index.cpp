#include "admission/address_index.h"

#include <chrono>
#include <random>

namespace krv {

namespace {

// No key has all of its top 16 bits set: keys are 48 bits wide.
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
constexpr std::size_t kInitialSlots = 64;


std::size_t SlotOf(const AddressTable& index, std::uint64_t key) {
  return static_cast<std::size_t>(MixIndexKey(key, index.seed)) & (index.slots.size() - 1);
}

void Place(AddressTable& index, std::uint64_t key, void* entry) {
  const std::size_t mask = index.slots.size() - 1;
  std::size_t i = SlotOf(index, key);
  while (index.slots[i].key != kEmpty) i = (i + 1) & mask;
  index.slots[i] = {key, entry};
}

void Grow(AddressTable& index) {
  std::vector<AddressSlot> old(index.slots.size() * 2, AddressSlot{kEmpty, nullptr});
  old.swap(index.slots);
  for (const AddressSlot& slot : old) {
    if (slot.key != kEmpty) Place(index, slot.key, slot.entry);
  }
}

}  // namespace

std::uint64_t DrawIndexSeed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (...) {
    // Without a random device the index still works; only its defence
    // against chosen collisions is weaker.
    return 0x9e3779b97f4a7c15ull ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

AddressTable::AddressTable()
    : slots(kInitialSlots, AddressSlot{kEmpty, nullptr}), seed(DrawIndexSeed()) {}

void* FindInTable(const AddressTable& index, std::uint64_t key) {
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t i = SlotOf(index, key);; i = (i + 1) & mask) {
    const AddressSlot& slot = index.slots[i];
    if (slot.key == key) return slot.entry;
    if (slot.key == kEmpty) return nullptr;
  }
}

void InsertInTable(AddressTable& index, std::uint64_t key, void* entry) {
  if (2 * (index.count + 1) > index.slots.size()) Grow(index);
  Place(index, key, entry);
  ++index.count;
}

void EraseFromTable(AddressTable& index, std::uint64_t key) {
  const std::size_t mask = index.slots.size() - 1;
  std::size_t hole = SlotOf(index, key);
  while (index.slots[hole].key != key) {
    if (index.slots[hole].key == kEmpty) return;
    hole = (hole + 1) & mask;
  }
  // Backward shift: every entry of the run after the hole that may live in
  // it (its home is not between the hole and itself) moves into it.
  for (std::size_t next = (hole + 1) & mask; index.slots[next].key != kEmpty;
       next = (next + 1) & mask) {
    const std::size_t home = SlotOf(index, index.slots[next].key);
    const bool home_after_hole = ((next - home) & mask) < ((next - hole) & mask);
    if (home_after_hole) continue;
    index.slots[hole] = index.slots[next];
    hole = next;
  }
  index.slots[hole] = {kEmpty, nullptr};
  --index.count;
}

void PrefetchInTable(const AddressTable& index, std::uint64_t key) {
  __builtin_prefetch(&index.slots[SlotOf(index, key)]);
}

}  // namespace krv
