// The production side of the send seam: every datagram the server sends
// leaves through this sink's UDP socket. Datagrams are queued in call order
// and handed to the kernel with sendmmsg, many per call, when the queue is
// full and whenever the loop calls Flush (before it waits, and after each
// batch of intake). Each Send is still exactly one datagram, sent in the
// order of the calls. Send results are ignored, as for a single sendto: a
// datagram the kernel refuses is skipped and the rest still go;
// retransmission or the client's own repetition covers the loss. The
// datagrams the kernel took are added to the given counter.
//
// The caller must call Flush before waiting, so that nothing sits in the
// queue while the loop sleeps.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/datagram_sink.h"

namespace krv {

class UdpSink final : public DatagramSink {
 public:
  UdpSink(int sock, std::atomic<std::uint64_t>& sent);
  void Send(const sockaddr_in& to, const Bytes& datagram) override;
  void Flush();

 private:
  static constexpr std::size_t kQueuedDatagrams = 64;
  // Room for a full queue of typical datagrams; a large one that does not
  // fit flushes the queue first.
  static constexpr std::size_t kQueuedBytes = 256 * 1024;

  int sock_;
  std::atomic<std::uint64_t>& sent_;
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
  sockaddr_in to_[kQueuedDatagrams] = {};
  std::size_t offset_[kQueuedDatagrams] = {};
  std::size_t size_[kQueuedDatagrams] = {};
};

}  // namespace krv
