#include "main/udp_sink.h"

#include "main/socket_threads.h"

namespace krv {

UdpSink::UdpSink(int sock, std::atomic<std::uint64_t>& sent)
    : sock_(sock), sent_(&sent), batch_(&own_) {}

UdpSink::UdpSink(SenderThread& sender) : sender_(&sender), batch_(sender.TakeEmpty()) {}

void UdpSink::Send(const sockaddr_in& to, const Bytes& datagram) {
  if (!BatchHasRoom(*batch_, datagram.size())) Flush();
  AddToBatch(*batch_, to, datagram);
}

void UdpSink::Flush() {
  if (batch_->count == 0) return;
  if (sender_ == nullptr) {
    SendBatchNow(sock_, *batch_, *sent_);
    return;
  }
  sender_->Hand(batch_);
  batch_ = sender_->TakeEmpty();
}

}  // namespace krv
