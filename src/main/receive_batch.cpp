#include "main/receive_batch.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace krv {

// Left uninitialised on purpose: zeroing the overflow would make all of it
// resident at once. A slot's overflow keeps its first kCompactBytes free,
// for TakeDatagram to join a long datagram's parts in place.
ReceiveBatch::ReceiveBatch()
    : compact(new std::uint8_t[kReceiveBatchSlots * kCompactBytes]),
      overflow(new std::uint8_t[kReceiveBatchSlots * kDatagramBytes]) {}

int ReceiveDatagrams(int sock, ReceiveBatch& batch) {
  batch.count = 0;
  batch.next = 0;
  iovec iov[kReceiveBatchSlots][2];
  mmsghdr headers[kReceiveBatchSlots] = {};
  for (std::size_t i = 0; i < kReceiveBatchSlots; ++i) {
    iov[i][0].iov_base = batch.compact.get() + i * kCompactBytes;
    iov[i][0].iov_len = kCompactBytes;
    iov[i][1].iov_base = batch.overflow.get() + i * kDatagramBytes + kCompactBytes;
    iov[i][1].iov_len = kDatagramBytes - kCompactBytes;
    headers[i].msg_hdr.msg_name = &batch.from[i];
    headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
    headers[i].msg_hdr.msg_iov = iov[i];
    headers[i].msg_hdr.msg_iovlen = 2;
  }
  int got = 0;
  do {
    got = ::recvmmsg(sock, headers, kReceiveBatchSlots, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    if (headers[i].msg_len == 0 || batch.from[i].sin_family != AF_INET) continue;
    batch.sizes[i] = headers[i].msg_len;
    batch.slots[batch.count++] = i;
  }
  return static_cast<int>(batch.count);
}

bool TakeDatagram(ReceiveBatch& batch, ReceivedDatagram& out) {
  if (batch.next == batch.count) return false;
  const std::size_t slot = batch.slots[batch.next++];
  out.from = batch.from[slot];
  out.size = batch.sizes[slot];
  const std::uint8_t* head = batch.compact.get() + slot * kCompactBytes;
  if (out.size <= kCompactBytes) {
    out.data = head;
    return true;
  }
  // Longer than the compact part: its head goes in front of its tail.
  std::uint8_t* whole = batch.overflow.get() + slot * kDatagramBytes;
  std::memcpy(whole, head, kCompactBytes);
  out.data = whole;
  return true;
}

}  // namespace krv
