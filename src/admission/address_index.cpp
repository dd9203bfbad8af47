#include "admission/address_index.h"

namespace krv {

namespace {

// No key has all of its top 16 bits set: keys are 48 bits wide.
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
constexpr std::size_t kInitialSlots = 64;

struct AddressKeys {
  static AddressSlot Empty() { return {kEmpty, nullptr}; }
  static bool IsEmpty(const AddressSlot& slot) { return slot.key == kEmpty; }
  std::uint64_t KeyOf(const AddressSlot& slot) const { return slot.key; }
};

}  // namespace

AddressTable::AddressTable() {
  open.slots.assign(kInitialSlots, AddressKeys::Empty());
  open.seed = DrawIndexSeed();
}

void* FindInTable(const AddressTable& index, std::uint64_t key) {
  const AddressSlot* slot = OpenFind(index.open, key, AddressKeys{});
  return slot != nullptr ? slot->entry : nullptr;
}

void InsertInTable(AddressTable& index, std::uint64_t key, void* entry) {
  OpenInsert(index.open, AddressSlot{key, entry}, kInitialSlots, AddressKeys{});
}

void EraseFromTable(AddressTable& index, std::uint64_t key) {
  OpenErase(index.open, key, AddressKeys{});
}

void PrefetchInTable(const AddressTable& index, std::uint64_t key) {
  __builtin_prefetch(&index.open.slots[OpenHome(index.open, key)]);
}

}  // namespace krv
