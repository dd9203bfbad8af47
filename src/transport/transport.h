// Reliable delivery on channels 16-31, as a state machine per peer: the
// numbering of sent messages, the messages awaiting acknowledgement with
// their retransmission timer, the acknowledgement counter, and the
// per-channel receive window that releases messages strictly in sequence
// order. Every function takes the peer's ReliableState, the time of the
// turn and the sink to send through; none reads a clock or owns a socket.
//
// Guarantees: a sent message is repeated every 0.5 s, at most 8
// transmissions in all, byte for byte as first sent; received messages are
// released at most once each, in sequence order per channel, across the
// 65535 -> 0 wrap; one peer never holds more than 256 KiB of early messages.
//
// The caller must pass the peer's current address with every call that
// sends, and must not share one ReliableState between peers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/protocol.h"
#include "transport/datagram_sink.h"

namespace krv {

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

// What one peer's reliable delivery keeps, in both directions.
struct ReliableState {
  std::uint16_t next_send_seq = 1;  // sequence of the next message sent
  std::uint16_t next_ack_seq = 0;   // written on the next acknowledgement
  std::vector<ReliableMessage> pending;  // sent, not yet acknowledged, in send order
  std::map<std::uint8_t, ReceiveState> receive_states;
  std::size_t held_bytes = 0;  // payload bytes held over all channels
};

// What SendReliable did: the sequence number the message went out with and
// how many messages are now awaiting acknowledgement.
struct ReliableSend {
  std::uint16_t seq = 0;
  std::size_t pending = 0;
};

// Numbers the payload as the next reliable message, files it as pending
// (first transmission at `now`) and sends it once.
ReliableSend SendReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                          double now, std::uint8_t channel, const Bytes& payload);

// Repeats every pending message whose last transmission is 0.5 s old or
// more. Returns false when a message went unacknowledged through its eighth
// transmission: the caller drops the peer.
bool ServiceReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now);

// Applies an acknowledgement payload of 3-byte (channel, seq) entries.
// Returns false, removing nothing, when len is not a multiple of 3.
bool HandleAck(ReliableState& state, const std::uint8_t* data, std::size_t len);

// One reliable data message received: acknowledges it at once, whatever
// follows, then files it into its channel's window. Returns the messages
// that became deliverable, in delivery order.
std::vector<ReceivedMessage> ReceiveReliable(ReliableState& state, const sockaddr_in& to,
                                             DatagramSink& sink, std::uint8_t channel,
                                             std::uint16_t seq, const std::uint8_t* data,
                                             std::size_t len);

// Files one received reliable message into its channel's window and returns
// the messages that became deliverable, in delivery order.
std::vector<ReceivedMessage> AcceptReliableMessage(ReliableState& state, std::uint8_t channel,
                                                   std::uint16_t seq, const std::uint8_t* data,
                                                   std::size_t len);

// Forgets everything in flight in both directions; the two counters stay.
void ResetTransport(ReliableState& state);

// Encodes one system message and sends it as one datagram.
void SendSystemTo(DatagramSink& sink, const sockaddr_in& to, std::uint8_t id, const Bytes& body);

}  // namespace krv
