// A fixed ring of Capacity slots between exactly one producer thread and
// exactly one consumer thread, without locks: TryPush on the producer's
// side, TryPop on the consumer's, each in constant time. What is popped
// comes out in the order it was pushed, each value once; a push into a
// full ring and a pop from an empty one fail and change nothing.
//
// Guarantees: a value pushed is visible whole to the consumer that pops
// it (release on push, acquire on pop). The caller must call TryPush from
// one thread only and TryPop from one thread only; Empty may be called
// from either side and is a snapshot.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace krv {

template <typename T, std::size_t Capacity>
class SpscRing {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0,
                "the capacity is a power of two");

 public:
  bool TryPush(T value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    slots_[tail & (Capacity - 1)] = std::move(value);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  bool TryPop(T& out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = std::move(slots_[head & (Capacity - 1)]);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  bool Empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  // Each index on a cache line of its own, so that the two sides do not
  // take the line from each other on every operation.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) T slots_[Capacity] = {};
};

}  // namespace krv
