// Packs what the server sends to one peer in one turn into as few
// datagrams as fit a size limit. It sits between the protocol code and the
// socket's sink: each Send is one message (an acknowledgement, a system
// message, a reliable RPC or its retransmission), and Flush passes the
// turn's datagrams on, one peer after another in the order each peer was
// first sent to in the turn.
//
// Guarantees: the messages to one peer leave in the order of the Send
// calls, byte for byte, each whole inside one datagram; a datagram holds
// as many consecutive messages as fit `limit` bytes, so the grouping is
// the fewest datagrams that keep that order; a message longer than the
// limit goes alone, as it is. Nothing is sent before Flush. The messages
// to different peers may leave in another order than they were sent.
//
// Memory is one turn's messages in one buffer, reused from turn to turn,
// and a table of the peers sent to in the turn; neither grows with peers
// that are sent nothing.
//
// The caller must call Flush at the end of every turn, before the loop
// waits.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/protocol.h"
#include "transport/datagram_sink.h"

namespace krv {

// Safe under the path MTU of every link a player meets (IPv4 and IPv6
// tunnels included), with room for the UDP and IP headers.
inline constexpr std::size_t kCoalesceBytes = 1200;

class Coalescer final : public DatagramSink {
 public:
  explicit Coalescer(DatagramSink& out, std::size_t limit = kCoalesceBytes);
  void Send(const sockaddr_in& to, const Bytes& message) override;
  // Passes the turn's datagrams on, then flushes the sink below.
  void Flush() override;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Message {
    std::uint32_t offset;  // in bytes_
    std::uint32_t size;
    std::uint32_t next;  // the peer's next message, or kNone
  };
  struct Destination {
    sockaddr_in to;
    std::uint32_t first;
    std::uint32_t last;
  };
  struct Slot {
    std::uint64_t key;
    std::uint32_t turn;  // a slot of an earlier turn is free
    std::uint32_t destination;
  };

  Destination& DestinationOf(const sockaddr_in& to);
  void Grow();

  DatagramSink& out_;
  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Message> messages_;
  std::vector<Destination> destinations_;
  std::vector<Slot> slots_;  // open addressing, a power of two long
  std::uint32_t turn_ = 1;
  Bytes datagram_;  // the one being put together by Flush
};

}  // namespace krv
