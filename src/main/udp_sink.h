// The production side of the send seam: every datagram the server sends
// leaves through this sink's UDP socket. Datagrams are queued in call order
// in a SendBatch and handed to the kernel with sendmmsg, many per call,
// when the batch is full and whenever the loop calls Flush (before it
// waits, and after each batch of intake). Each Send is still exactly one
// datagram, sent in the order of the calls; see send_batch.h for what a
// refused datagram costs. The datagrams the kernel took are added to the
// given counter.
//
// Built on sender threads, the sink hands each full or flushed batch to a
// thread instead of calling sendmmsg itself. Each destination (address and
// port) has one thread of its own, so the datagrams to one peer keep the
// order of the calls; those to different peers may leave in another order.
//
// With sender threads the sink can also be told to send itself for a
// while (UseSenders(false)) and to hand to the threads again: the switch
// waits until the threads have sent all they were handed, so the order of
// the calls still holds for every destination.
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
#include <vector>

#include "main/send_batch.h"
#include "transport/datagram_sink.h"

namespace krv {

class SenderThread;

class UdpSink final : public DatagramSink {
 public:
  UdpSink(int sock, std::atomic<std::uint64_t>& sent);
  // At least one sender; the sink takes a batch from each at once, and
  // starts out handing its batches to them.
  UdpSink(int sock, std::atomic<std::uint64_t>& sent, const std::vector<SenderThread*>& senders);
  void Send(const sockaddr_in& to, const Bytes& datagram) override;
  void Flush() override;
  // Hands the batches to the sender threads (true) or sends itself
  // (false); everything queued before goes first. Only with senders.
  void UseSenders(bool on);

 private:
  void FlushBatch(std::size_t shard);

  int sock_ = -1;
  std::atomic<std::uint64_t>* sent_ = nullptr;
  SendBatch own_;  // the batch when the sink sends itself
  std::vector<SenderThread*> senders_;
  std::vector<SendBatch*> batches_;  // the one being filled, per sender
  bool use_senders_ = false;
};

}  // namespace krv
