#include "admission/open_table.h"

#include <chrono>
#include <random>

namespace krv {

std::uint64_t DrawIndexSeed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (...) {
    // Without a random device the table still works; only its defence
    // against chosen collisions is weaker.
    return 0x9e3779b97f4a7c15ull ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace krv
