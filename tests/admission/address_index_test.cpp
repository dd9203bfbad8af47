// The address index against a plain map under the same random inserts and
// erases: every lookup agrees, through growth and through erases in the
// middle of probe runs (whose entries must move back, not be lost).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "admission/address_index.h"
#include "admission/peer_table.h"

namespace krv {
namespace {

TEST(AddressIndexTest, AgreesWithAMapThroughGrowthAndErases) {
  // A small key space (64 ports on each of 64 addresses), so that erases
  // keep hitting present keys and long probe runs form at half load.
  std::mt19937_64 random(21);
  std::vector<Peer> peers(4096);
  AddressIndex<Peer> index;
  std::unordered_map<std::uint64_t, Peer*> model;
  const auto key_of = [](std::uint64_t n) {
    return (static_cast<std::uint64_t>(0x7f000001u + (n >> 6)) << 16) | (40000 + (n & 63));
  };
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t n = random() % peers.size();
    const std::uint64_t key = key_of(n);
    const bool present = model.count(key) != 0;
    if (random() % 3 != 0) {
      if (!present) {
        InsertAddress(index, key, &peers[n]);
        model[key] = &peers[n];
      }
    } else {
      EraseAddress(index, key);
      model.erase(key);
    }
    const auto it = model.find(key);
    ASSERT_EQ(FindAddress(index, key), it == model.end() ? nullptr : it->second) << "step " << step;
    if (step % 10000 == 0) {
      for (std::uint64_t m = 0; m < peers.size(); ++m) {
        const auto it = model.find(key_of(m));
        ASSERT_EQ(FindAddress(index, key_of(m)), it == model.end() ? nullptr : it->second)
            << "step " << step << " key " << m;
      }
    }
  }
  EXPECT_EQ(index.count(), model.size());
  // Emptied, it finds nothing, and erasing an absent key changes nothing.
  for (const auto& [key, peer] : model) EraseAddress(index, key);
  EraseAddress(index, key_of(1));
  EXPECT_EQ(index.count(), 0u);
  for (std::uint64_t m = 0; m < peers.size(); ++m) EXPECT_EQ(FindAddress(index, key_of(m)), nullptr);
}

}  // namespace
}  // namespace krv
