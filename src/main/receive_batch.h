// Datagrams taken from the UDP socket several at a time: one recvmmsg fills
// up to kReceiveBatchSlots slots, which the loop then hands to intake one
// by one, across turns if it must. Each slot takes a datagram of up to
// 65536 bytes (the largest accepted): its first kCompactBytes land in a
// compact area where the slots lie side by side, the rest in an overflow
// area of its own, and TakeDatagram joins the two for the rare datagram
// that long. So the datagrams of a batch share a few pages and cache lines
// instead of each opening a page 64 KiB from the last (where they would
// also contend for the same cache sets). The areas are allocated once and
// reused; overflow pages become resident only once a datagram that large
// has been received.
//
// The caller must take every datagram of a batch (TakeDatagram until it
// returns false) before receiving the next one; a datagram's bytes stay
// valid until then.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace krv {

inline constexpr std::size_t kReceiveBatchSlots = 32;
inline constexpr std::size_t kDatagramBytes = 65536;
inline constexpr std::size_t kCompactBytes = 2048;

struct ReceivedDatagram {
  sockaddr_in from{};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct ReceiveBatch {
  ReceiveBatch();
  std::unique_ptr<std::uint8_t[]> compact;   // kCompactBytes per slot, in a row
  std::unique_ptr<std::uint8_t[]> overflow;  // kDatagramBytes per slot, in a row
  sockaddr_in from[kReceiveBatchSlots] = {};
  std::size_t sizes[kReceiveBatchSlots] = {};
  std::size_t slots[kReceiveBatchSlots] = {};  // the slots to take, in order
  std::size_t count = 0;                       // entries of `slots` in use
  std::size_t next = 0;                        // the next entry to take
};

// Receives what the socket holds, up to the batch's slots, without waiting.
// Returns the number received (0 when nothing was waiting), or -1 with errno
// set. Empty datagrams and sources that are not IPv4 are left out.
int ReceiveDatagrams(int sock, ReceiveBatch& batch);

// The next datagram of the batch; false once all have been taken.
bool TakeDatagram(ReceiveBatch& batch, ReceivedDatagram& out);

}  // namespace krv
