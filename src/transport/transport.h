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
// 65535 -> 0 wrap; one peer never has more than 256 messages awaiting
// acknowledgement nor holds more than 256 KiB of early messages, and all
// peers sharing a HeldPool hold no more than 32 MiB together; until a peer
// has answered (acknowledged, in a later datagram, a message sent to it),
// the transport sends it at most three times the bytes it received from it,
// so that a forged source address cannot turn the server into an
// amplifier. What the budget holds back counts as sent and lost: a reliable
// message is repeated, and times out, on its usual schedule.
//
// The caller must pass the peer's current address with every call that
// sends, report every datagram received from the peer (NoteDatagram), and
// must not share one ReliableState between peers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "protocol/protocol.h"
#include "transport/datagram_sink.h"

namespace krv {

inline constexpr std::uint8_t kReliableRpcChannel = 17;

// Most messages one peer may have awaiting acknowledgement: far above the
// few dozen a match start sends one client, far below what a forged flood
// of requests would otherwise make the server owe one address.
inline constexpr std::size_t kMaxPendingPerPeer = 256;
// Most early messages all peers together may hold for their gaps. An
// honest client holds a few kilobytes at the most, so thousands of them fit;
// a crowd of peers that never fill their gaps gets no more than a small box
// can spare.
inline constexpr std::size_t kMaxHeldBytesAllPeers = 32 * 1024 * 1024;

struct ReliableMessage {
  std::uint8_t channel = kReliableRpcChannel;
  std::uint16_t seq = 0;
  Bytes bytes;  // the complete encoded data message as first sent
  double last_sent = 0;
  std::int32_t attempts = 0;
  // NoteDatagram's count when it was first sent: an acknowledgement proves
  // the peer heard it only if it came in a later datagram.
  std::uint64_t sent_after_datagram = 0;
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

// The early messages held by all the peers that share it.
struct HeldPool {
  std::size_t bytes = 0;
  std::size_t limit = kMaxHeldBytesAllPeers;
};

// What the server may still send a peer that has not answered yet.
struct SendBudget {
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  bool answered = false;  // no budget once set
};

// What one peer's reliable delivery keeps, in both directions.
struct ReliableState {
  std::uint16_t next_send_seq = 1;  // sequence of the next message sent
  std::uint16_t next_ack_seq = 0;   // written on the next acknowledgement
  // Sent, not yet acknowledged, in send order, and found by channel and seq.
  std::list<ReliableMessage> pending;
  std::unordered_map<std::uint32_t, std::list<ReliableMessage>::iterator> pending_index;
  std::map<std::uint8_t, ReceiveState> receive_states;
  std::size_t held_bytes = 0;  // payload bytes held over all channels
  HeldPool* pool = nullptr;    // shared with the other peers; none: no shared limit
  SendBudget budget;           // outlives sessions: it belongs to the address
};

// What SendReliable did: whether the message was filed (false: the peer
// already has kMaxPendingPerPeer messages awaiting acknowledgement, and the
// caller drops it), the sequence number it went out with and how many
// messages are now awaiting acknowledgement.
struct ReliableSend {
  bool filed = false;
  std::uint16_t seq = 0;
  std::size_t pending = 0;
};

// Numbers the payload as the next reliable message, files it as pending
// (first transmission at `now`) and sends it once.
ReliableSend SendReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                          double now, std::uint8_t channel, const Bytes& payload);

// Files a message as pending, behind the others; for SendReliable and for
// tests that set up a send queue.
void FilePending(ReliableState& state, ReliableMessage message);

// One datagram of `bytes` bytes received from the peer.
void NoteDatagram(ReliableState& state, std::size_t bytes);

// Repeats every pending message whose last transmission is 0.5 s old or
// more. Returns false when a message went unacknowledged through its eighth
// transmission: the caller drops the peer.
bool ServiceReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now);

// Whether a message last transmitted at `last_sent` is due for its next
// transmission (or its timeout) at `now`: the test ServiceReliable applies.
// It only grows more true as `last_sent` moves earlier, so a schedule
// ordered by last transmission finds everything due at its front.
bool TransmissionDue(double last_sent, double now);

// The earliest last transmission among the pending messages, or +infinity
// when nothing awaits acknowledgement: the peer has nothing due before
// this time plus the retransmission interval.
double EarliestTransmission(const ReliableState& state);

// Applies an acknowledgement payload of 3-byte (channel, seq) entries, at
// the cost of its entries whatever the send queue holds. Returns false,
// removing nothing, when len is not a multiple of 3.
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

// Forgets everything in flight in both directions; the two counters and
// the send budget stay.
void ResetTransport(ReliableState& state);

// Encodes one system message and sends it to the peer as one datagram.
void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const Bytes& body);
void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const std::uint8_t* body, std::size_t len);

}  // namespace krv
