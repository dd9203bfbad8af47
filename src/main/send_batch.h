// A batch of datagrams on their way out, handed to the kernel with
// sendmmsg, many per call. The batch keeps the datagrams in call order,
// their bytes in one buffer reserved once and reused, so that filling and
// sending a batch allocates nothing. Send results are ignored, as for a
// single sendto: a datagram the kernel refuses is skipped and the rest
// still go; retransmission or the client's own repetition covers the loss.
//
// The caller must check BatchHasRoom before AddToBatch; an empty batch has
// room for any datagram up to 64 KiB.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/protocol.h"

namespace krv {

struct SendBatch {
  static constexpr std::size_t kDatagrams = 64;
  // Room for a full batch of typical datagrams; a large one that does not
  // fit goes in the next batch.
  static constexpr std::size_t kBytes = 256 * 1024;

  SendBatch() { bytes.reserve(kBytes); }

  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
  sockaddr_in to[kDatagrams] = {};
  std::size_t offset[kDatagrams] = {};
  std::size_t size[kDatagrams] = {};
};

bool BatchHasRoom(const SendBatch& batch, std::size_t datagram_bytes);
void AddToBatch(SendBatch& batch, const sockaddr_in& to, const Bytes& datagram);

// Sends every datagram of the batch in order on `sock`, adds those the
// kernel took to `sent` (atomically: several threads may share it) and
// empties the batch.
void SendBatchNow(int sock, SendBatch& batch, std::atomic<std::uint64_t>& sent);

}  // namespace krv
