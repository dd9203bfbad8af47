#include "main/udp_sink.h"

#include <arpa/inet.h>

#include "main/socket_threads.h"

namespace krv {

namespace {

// The sender of a destination: the same for every datagram to it.
std::size_t ShardOf(const sockaddr_in& to, std::size_t shards) {
  const std::uint32_t key = ntohl(to.sin_addr.s_addr) * 31u + ntohs(to.sin_port);
  return key % shards;
}

}  // namespace

UdpSink::UdpSink(int sock, std::atomic<std::uint64_t>& sent) : sock_(sock), sent_(&sent) {}

UdpSink::UdpSink(int sock, std::atomic<std::uint64_t>& sent,
                 const std::vector<SenderThread*>& senders)
    : sock_(sock), sent_(&sent), senders_(senders), use_senders_(true) {
  for (SenderThread* sender : senders_) batches_.push_back(sender->TakeEmpty());
}

void UdpSink::Send(const sockaddr_in& to, const Bytes& datagram) {
  if (!use_senders_) {
    if (!BatchHasRoom(own_, datagram.size())) SendBatchNow(sock_, own_, *sent_);
    AddToBatch(own_, to, datagram);
    return;
  }
  const std::size_t shard = batches_.size() == 1 ? 0 : ShardOf(to, batches_.size());
  if (!BatchHasRoom(*batches_[shard], datagram.size())) FlushBatch(shard);
  AddToBatch(*batches_[shard], to, datagram);
}

void UdpSink::Flush() {
  if (!use_senders_) {
    SendBatchNow(sock_, own_, *sent_);
    return;
  }
  for (std::size_t shard = 0; shard < batches_.size(); ++shard) FlushBatch(shard);
}

void UdpSink::UseSenders(bool on) {
  if (senders_.empty() || on == use_senders_) return;
  Flush();
  // What the threads were handed leaves before anything the sink sends
  // itself; what the sink sent itself has left already.
  if (!on) {
    for (SenderThread* sender : senders_) sender->WaitSent();
  }
  use_senders_ = on;
}

void UdpSink::FlushBatch(std::size_t shard) {
  SendBatch*& batch = batches_[shard];
  if (batch->count == 0) return;
  senders_[shard]->Hand(batch);
  batch = senders_[shard]->TakeEmpty();
}

}  // namespace krv
