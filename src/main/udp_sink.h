// The production side of the send seam: every datagram the server sends
// leaves through this sink's UDP socket. Datagrams are queued in call order
// in a SendBatch and handed to the kernel with sendmmsg, many per call,
// when the batch is full and whenever the loop calls Flush (before it
// waits, and after each batch of intake). Each Send is still exactly one
// datagram, sent in the order of the calls; see send_batch.h for what a
// refused datagram costs. The datagrams the kernel took are added to the
// given counter.
//
// Built on a SenderThread, the sink hands each full or flushed batch to
// that thread instead of calling sendmmsg itself; the order is the same.
//
// The caller must call Flush before waiting, so that nothing sits in the
// queue while the loop sleeps, and, with a sender thread, keep that thread
// running until the sink's last Flush.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "main/send_batch.h"
#include "transport/datagram_sink.h"

namespace krv {

class SenderThread;

class UdpSink final : public DatagramSink {
 public:
  UdpSink(int sock, std::atomic<std::uint64_t>& sent);
  explicit UdpSink(SenderThread& sender);
  void Send(const sockaddr_in& to, const Bytes& datagram) override;
  void Flush();

 private:
  int sock_ = -1;
  std::atomic<std::uint64_t>* sent_ = nullptr;
  SenderThread* sender_ = nullptr;
  SendBatch own_;      // the batch when the sink sends itself
  SendBatch* batch_;   // the one being filled
};

}  // namespace krv
