#include "main/udp_sink.h"

#include <cerrno>
#include <cstring>

#include "metrics/metrics.h"

namespace krv {

UdpSink::UdpSink(int sock, std::atomic<std::uint64_t>& sent) : sock_(sock), sent_(sent) {
  bytes_.reserve(kQueuedBytes);
}

void UdpSink::Send(const sockaddr_in& to, const Bytes& datagram) {
  if (count_ == kQueuedDatagrams || bytes_.size() + datagram.size() > kQueuedBytes) Flush();
  to_[count_] = to;
  offset_[count_] = bytes_.size();
  size_[count_] = datagram.size();
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  ++count_;
}

void UdpSink::Flush() {
  if (count_ == 0) return;
  iovec iov[kQueuedDatagrams];
  mmsghdr headers[kQueuedDatagrams];
  std::memset(headers, 0, sizeof headers);
  for (std::size_t i = 0; i < count_; ++i) {
    iov[i].iov_base = bytes_.data() + offset_[i];
    iov[i].iov_len = size_[i];
    headers[i].msg_hdr.msg_name = &to_[i];
    headers[i].msg_hdr.msg_namelen = sizeof to_[i];
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < count_) {
    const int got = ::sendmmsg(sock_, headers + sent, static_cast<unsigned>(count_ - sent), 0);
    if (got > 0) {
      sent += static_cast<std::size_t>(got);
      Bump(sent_, static_cast<std::uint64_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      ++sent;  // refused: as with sendto, this one is lost and the rest go
    }
  }
  count_ = 0;
  bytes_.clear();
}

}  // namespace krv
