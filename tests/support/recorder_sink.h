// The send seam for in-process tests: records every datagram the code under
// test sends, with its destination, in send order, and sends nothing.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "transport/datagram_sink.h"

namespace krv::test {

struct SentDatagram {
  sockaddr_in to{};
  Bytes bytes;
};

// 127.0.0.1 (or another 127.0.0.0/8 host) at this port.
sockaddr_in LoopbackAddress(std::uint16_t port, std::uint8_t host = 1);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);
// A UDP socket bound to 127.0.0.1 on an ephemeral port, with a 4 MiB
// receive buffer asked for so that a test's burst is not lost; `address`
// is where it was bound. -1 when it cannot be had (nothing left open).
int BoundLoopbackSocket(sockaddr_in& address);

class RecorderSink final : public DatagramSink {
 public:
  void Send(const sockaddr_in& to, const Bytes& datagram) override {
    sent_.push_back({to, datagram});
  }
  const std::vector<SentDatagram>& sent() const { return sent_; }
  // The datagrams sent to `to`, in send order.
  std::vector<Bytes> To(const sockaddr_in& to) const;
  // Everything recorded since the last call, then forgets it.
  std::vector<SentDatagram> Take();
  std::size_t BytesTo(const sockaddr_in& to) const;
  void Clear() { sent_.clear(); }

 private:
  std::vector<SentDatagram> sent_;
};

}  // namespace krv::test
