#include "main/receive_batch.h"

#include <sys/socket.h>

#include <cerrno>

namespace krv {

// Left uninitialised on purpose: zeroing the slots would make all of them
// resident at once.
ReceiveBatch::ReceiveBatch() : bytes(new std::uint8_t[kReceiveBatchSlots * kDatagramBytes]) {}

int ReceiveDatagrams(int sock, ReceiveBatch& batch) {
  batch.count = 0;
  batch.next = 0;
  iovec iov[kReceiveBatchSlots];
  mmsghdr headers[kReceiveBatchSlots] = {};
  for (std::size_t i = 0; i < kReceiveBatchSlots; ++i) {
    iov[i].iov_base = batch.bytes.get() + i * kDatagramBytes;
    iov[i].iov_len = kDatagramBytes;
    headers[i].msg_hdr.msg_name = &batch.from[i];
    headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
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
  out.data = batch.bytes.get() + slot * kDatagramBytes;
  out.size = batch.sizes[slot];
  return true;
}

}  // namespace krv
