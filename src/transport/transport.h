// Reliable delivery on channels 16-31: the records a peer keeps for messages
// it sent and has not seen acknowledged, the per-channel receive window that
// releases messages strictly in sequence order, the retransmission timer and
// the handling of acknowledgements.
//
// Guarantees: a sent message is repeated every 0.5 s, at most 8 transmissions
// in all, byte for byte as first sent; received messages are released at most
// once each, in sequence order per channel, across the 65535 -> 0 wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/protocol.h"

namespace krv {

struct Peer;

inline constexpr std::uint8_t kReliableRpcChannel = 17;

struct ReliableMessage {
  std::uint8_t channel = kReliableRpcChannel;
  std::uint16_t seq = 0;
  Bytes bytes;  // the complete encoded data message as first sent
  double last_sent = 0;
  std::int32_t attempts = 0;
};

struct ReceivedMessage {
  std::uint8_t channel = 0;
  std::uint16_t seq = 0;
  Bytes payload;
};

struct ReceiveState {
  std::uint16_t expected = 1;
  std::map<std::uint16_t, ReceivedMessage> held;
};

// Repeats every pending message whose last transmission is 0.5 s old or
// more. Returns false when a message went unacknowledged through its eighth
// transmission: the caller drops the peer.
bool ServiceReliable(int sock, Peer& peer, double now);

// Applies an acknowledgement payload of 3-byte (channel, seq) entries.
// Returns false, removing nothing, when len is not a multiple of 3.
bool HandleAck(Peer& peer, const std::uint8_t* data, std::size_t len);

// Files one received reliable message into its channel's window and returns
// the messages that became deliverable, in delivery order.
std::vector<ReceivedMessage> AcceptReliableMessage(Peer& peer, std::uint8_t channel,
                                                   std::uint16_t seq,
                                                   const std::uint8_t* data,
                                                   std::size_t len);

// Forgets everything in flight in both directions.
void ResetTransport(Peer& peer);

// Sends one datagram to the peer's address; the result is ignored because a
// lost send is covered by retransmission or by the client repeating itself.
void SendDatagram(int sock, const Peer& peer, const Bytes& bytes);

}  // namespace krv
