// An index from a source address to the entry kept for it: an open-addressed
// table (open_table.h) over a 64-bit key of the IPv4 address and the port,
// the key and the entry's pointer side by side in each slot, so that a
// lookup reads one slot (rarely the next few) and follows no pointer but
// the one it returns. The peer table indexes its peers with it.
//
// Guarantees: at most one entry per key; Find, Insert and Erase cost a few
// slots whatever the count, Insert now and then also a rehash of the whole
// array (amortised over the inserts). The caller must not insert a key
// that is present, and owns the entries the pointers name.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "admission/open_table.h"

namespace krv {

struct AddressSlot {
  std::uint64_t key;
  void* entry;
};

// The untyped index; AddressIndex<T> below is the one to use.
struct AddressTable {
  AddressTable();  // draws the seed
  OpenTable<AddressSlot> open;
};

void* FindInTable(const AddressTable& table, std::uint64_t key);
void InsertInTable(AddressTable& table, std::uint64_t key, void* entry);
void EraseFromTable(AddressTable& table, std::uint64_t key);
void PrefetchInTable(const AddressTable& table, std::uint64_t key);

template <typename Entry>
struct AddressIndex {
  AddressTable table;
  std::size_t count() const { return table.open.count; }
};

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
