/*
 * Packs datagrams back to back in one buffer and describes each by offset, since growth may move
 * the bytes; pointers for the kernel are built only when sending, once the buffer is final.
 */
#include "main/send_batch.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>


namespace krv {

bool BatchHasRoom(const SendBatch& batch, std::size_t datagram_bytes) {
  // An empty batch skips the byte limit, so even a datagram larger than kBytes is accepted, alone.
  return batch.count < SendBatch::kDatagrams &&
         (batch.count == 0 || batch.bytes.size() + datagram_bytes <= SendBatch::kBytes);
}

void AddToBatch(SendBatch& batch, const sockaddr_in& to, const Bytes& datagram) {
  batch.to[batch.count] = to;
  // Read before the insert: after datagrams of 100 and 40 bytes, the third gets offset 140.
  batch.offset[batch.count] = batch.bytes.size();
  batch.size[batch.count] = datagram.size();
  batch.bytes.insert(batch.bytes.end(), datagram.begin(), datagram.end());
  ++batch.count;
}

void SendBatchNow(int sock, SendBatch& batch, std::atomic<std::uint64_t>& sent_counter) {
  if (batch.count == 0) return;
  iovec iov[SendBatch::kDatagrams];
  mmsghdr headers[SendBatch::kDatagrams];
  std::memset(headers, 0, sizeof headers);
  for (std::size_t i = 0; i < batch.count; ++i) {
    iov[i].iov_base = batch.bytes.data() + batch.offset[i];
    iov[i].iov_len = batch.size[i];
    headers[i].msg_hdr.msg_name = &batch.to[i];
    headers[i].msg_hdr.msg_namelen = sizeof batch.to[i];
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  // A call may take only some: if 4 of 10 go, the next starts at headers[4] with 6 left.
  while (sent < batch.count) {
    const int got =
        ::sendmmsg(sock, headers + sent, static_cast<unsigned>(batch.count - sent), 0);
    if (got > 0) {
      sent += static_cast<std::size_t>(got);
      // Not Bump: the sender threads share this counter.
      sent_counter.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // sendmmsg reports an error only when its first datagram fails, so the refused one is
      // headers[sent].
      ++sent;  // refused: as with sendto, this one is lost and the rest go
    }
  }
  batch.count = 0;
  batch.bytes.clear();
}

}  // namespace krv
