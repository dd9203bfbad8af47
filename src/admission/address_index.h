// An index from a source address to the entry kept for it: open addressing
// with linear probing over a 64-bit key of the IPv4 address and the port,
// the key and the entry's pointer side by side in one flat array, so that a
// lookup reads one slot (rarely the next few) and follows no pointer but
// the one it returns. The array doubles when half full, so a probe stays
// short; an erase moves the entries after it back (no tombstones), so a
// table that churns does not slow down. The slot of a key depends on a seed
// drawn per index, so that sources chosen by a flooder do not pile up on
// one run of slots. The peer table indexes its peers with it, the rate
// limit its sources.
//
// Guarantees: at most one entry per key; Find, Insert and Erase cost a few
// slots whatever the count, Insert now and then also a rehash of the whole
// array (amortised over the inserts). The caller must not insert a key
// that is present, and owns the entries the pointers name.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv {

struct AddressSlot {
  std::uint64_t key;
  void* entry;
};

// The untyped index; AddressIndex<T> below is the one to use.
struct AddressTable {
  AddressTable();
  std::vector<AddressSlot> slots;  // a power of two of them
  std::size_t count = 0;
  std::uint64_t seed = 0;
};

void* FindInTable(const AddressTable& table, std::uint64_t key);
void InsertInTable(AddressTable& table, std::uint64_t key, void* entry);
void EraseFromTable(AddressTable& table, std::uint64_t key);
void PrefetchInTable(const AddressTable& table, std::uint64_t key);

template <typename Entry>
struct AddressIndex {
  AddressTable table;
  std::size_t count() const { return table.count; }
};

// A seed for an index's slot mix, drawn from the random device (or, without
// one, the clock), and the mix itself: a bijection of the seeded key whose
// every bit moves the low bits that pick a slot. Shared with the rate
// limit's table of sources, which indexes its records the same way.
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

// The address and port of an IPv4 socket address as one key.
inline std::uint64_t AddressKey(const sockaddr_in& addr) {
  return (static_cast<std::uint64_t>(ntohl(addr.sin_addr.s_addr)) << 16) | ntohs(addr.sin_port);
}

template <typename Entry>
Entry* FindAddress(const AddressIndex<Entry>& index, std::uint64_t key) {
  return static_cast<Entry*>(FindInTable(index.table, key));
}
template <typename Entry>
void InsertAddress(AddressIndex<Entry>& index, std::uint64_t key, Entry* entry) {
  InsertInTable(index.table, key, entry);
}
// Removes the key's entry; nothing when it is absent.
template <typename Entry>
void EraseAddress(AddressIndex<Entry>& index, std::uint64_t key) {
  EraseFromTable(index.table, key);
}
// Asks the processor for the key's slot ahead of a Find soon after.
template <typename Entry>
void PrefetchAddress(const AddressIndex<Entry>& index, std::uint64_t key) {
  PrefetchInTable(index.table, key);
}

}  // namespace krv
