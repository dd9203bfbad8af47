// The transport: the reliable UDP layer between the socket (behind a
// DatagramSink) and the peers the admission keeps, holding each peer's
// reliable channels and its send budget; the lobby thread owns every
// ReliableState, and nothing here touches a socket, a clock or a thread.
//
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
// peers sharing a HeldPool hold no more than 32 MiB of early messages
// together, nor owe more than 32 MiB of messages awaiting acknowledgement
// but for the fair share each may still file once that is reached.
//
// The send budget (send_budget.h) decides whether each copy may go: a copy
// it holds back is not sent: it is neither logged nor counted as a
// transmission, it goes when the budget has room again (at its next due
// time, or at once through SendHeld), and a message still held back once
// its 8 transmissions would have been over times out, as one never
// acknowledged does (for a peer that has answered, only once it has also
// gone unheard for kHeldWhileHeardSeconds). The transport tells it what
// came in, what was acknowledged and which copies were shown lost.
//
// The caller must pass the peer's current address with every call that
// sends, report every datagram received from the peer (NoteDatagram), and
// must not share one ReliableState between peers.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "protocol/protocol.h"
#include "transport/datagram_sink.h"
#include "transport/send_budget.h"

namespace krv {

inline constexpr std::uint8_t kReliableRpcChannel = 17;
// The reliable channels are 16-31.
inline constexpr std::uint8_t kFirstReliableChannel = 16;
inline constexpr std::size_t kReliableChannels = 16;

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
  double last_sent = 0;   // its last transmission, or the last one held back
  double first_sent = 0;  // when it was filed
  double last_copy = 0;   // its last transmission that went out
  std::int32_t attempts = 0;  // transmissions that went out (none: all held back)
  // NoteDatagram's count when it was first sent: an acknowledgement proves
  // the peer heard it only if it came in a later datagram.
  std::uint64_t sent_after_datagram = 0;
  SendCause cause = SendCause::kServer;
  // What its first transmission drew on the seat-event allowance, on the
  // wire; 0 for none.
  std::uint32_t allowance_bytes = 0;
  bool held = false;     // its last transmission was held back by the budget
};

struct ReceivedMessage {
  std::uint8_t channel = 0;
  std::uint16_t seq = 0;
  Bytes payload;
};

// The receive window of one reliable channel; its early messages are kept
// with those of the other channels (ReliableState::held).
struct ReceiveState {
  std::uint16_t expected = 1;
};

// Early messages of every channel of one peer, by channel << 16 | seq.
using HeldMessages = std::map<std::uint32_t, ReceivedMessage>;

// Most bytes all peers together may have awaiting acknowledgement before
// each is held to its fair share. A game client owes a few kilobytes at the
// most, so thousands of them fit many times over.
inline constexpr std::size_t kMaxPendingBytesAllPeers = 32 * 1024 * 1024;
// A peer's fair share of a full pool never falls below this: a session's
// greeting, its login's answers and a room showing itself fit in it.
inline constexpr std::size_t kMinPendingShare = 4 * 1024;

// The early messages held, and the messages awaiting acknowledgement, of
// all the peers that share it.
struct HeldPool {
  std::size_t bytes = 0;
  std::size_t limit = kMaxHeldBytesAllPeers;
  std::size_t pending_bytes = 0;
  std::size_t pending_limit = kMaxPendingBytesAllPeers;
  std::size_t peers_pending = 0;  // peers with something awaiting acknowledgement
  // Messages not filed because their peer owed more than its share of a
  // full pool.
  std::uint64_t refused_pending_share = 0;
  // Early messages turned away since start, by the limit that refused them:
  // a peer's own share, or what all the peers hold together.
  std::uint64_t refused_peer_share = 0;
  std::uint64_t refused_all_peers = 0;
};

// What one peer's reliable delivery keeps, in both directions. Every peer
// of a full table has one, most of them a stray source's that never gets
// past the handshake, so what such a peer never uses takes no heap at all:
// channel 17's window (every session opens it) lives inline and the other
// channels' are made by the first message on one of them, the send queue
// gives its storage back whenever it empties, and the early messages have
// a map only while some are held.
struct ReliableState {
  std::uint16_t next_send_seq = 1;  // sequence of the next message sent
  std::uint16_t next_ack_seq = 0;   // written on the next acknowledgement
  ReceiveState rpc_window;          // channel 17's (see ReceiveStateOf)
  std::uint32_t held_bytes = 0;     // payload bytes held over all channels
  // The other reliable channels' windows, by channel - kFirstReliableChannel
  // (the slot of 17 unused); null until one of them is used.
  std::unique_ptr<std::array<ReceiveState, kReliableChannels>> other_windows;
  // Sent, not yet acknowledged, in send order. One counter numbers every
  // channel's messages, so the sequence numbers ascend (modulo 65536) from
  // the front, and an acknowledgement finds its message by bisection.
  std::vector<ReliableMessage> pending;
  std::uint32_t held_sends = 0;  // pending messages whose last transmission was held back
  std::uint32_t pending_bytes = 0;  // the encoded bytes of the pending messages
  std::unique_ptr<HeldMessages> held;  // null while nothing is held
  HeldPool* pool = nullptr;  // shared with the other peers; none: no shared limit
  SendBudget budget;         // outlives sessions: it belongs to the address
};

// The receive window of a reliable channel (16-31), made (expecting
// sequence 1) on its first use.
ReceiveState& ReceiveStateOf(ReliableState& state, std::uint8_t channel);

// What SendReliable did: whether the message was filed (false: the peer
// already has kMaxPendingPerPeer messages awaiting acknowledgement, or the
// pool's pending bytes are at their limit and the peer owes more than its
// fair share of them: the pool's limit over the peers owing anything, and
// never less than kMinPendingShare; the caller drops the peer), the sequence number it went out with and how many
// messages are now awaiting acknowledgement.
struct ReliableSend {
  bool filed = false;
  std::uint16_t seq = 0;
  std::size_t pending = 0;
};

// Numbers the payload as the next reliable message, files it as pending
// (first transmission at `now`) and sends it once.
ReliableSend SendReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                          double now, std::uint8_t channel, const Bytes& payload,
                          SendCause cause = SendCause::kServer);

// Files a message as pending, behind the others; for SendReliable and for
// tests that set up a send queue. Its sequence number must follow theirs,
// as the next of one counter does.
void FilePending(ReliableState& state, ReliableMessage message);

// A seat event numbered `event` (each a new number) reaches the peer:
// once it has answered, its allowance starts over at `bytes`. An event
// grants once (AllowanceDue says whether it would).
void OpenSeatEvent(ReliableState& state, std::uint64_t event,
                   std::uint32_t bytes = kSeatEventAllowance);

// OpenSeatEvent for the event reaching the peer at `now`, if the peer has
// acknowledged something lately (AnsweredRecently): a seat that stopped
// answering, pinging perhaps but acknowledging nothing, draws no new
// allowance.
void OpenSeatEventAt(ReliableState& state, std::uint64_t event, double now);

// One datagram of `bytes` bytes of payload received from the peer.
void NoteDatagram(ReliableState& state, std::size_t bytes);
// The peer was heard from at `now` (any datagram, a ping as much as an
// acknowledgement): what went out on the seat-event allowance a
// retransmission interval ago or more and is still unacknowledged was
// lost, and leaves the allowance's window (it stays spent), so that its
// repetitions may go. A forger gets no more by this than by acknowledging
// those messages blind.
void NoteHeard(ReliableState& state, double now);

// Repeats every pending message whose last transmission is 0.5 s old or
// more. Returns false when a message went unacknowledged through its eighth
// transmission, or stayed held back too long (HeldTooLong): the caller
// drops the peer.
bool ServiceReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now);

// Sends, in order, the pending messages whose last transmission the budget
// held back, as far as the budget now allows: for the moment the peer's
// datagram has raised it.
void SendHeld(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now);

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
// the messages that became deliverable, in delivery order. A channel
// outside 16-31 has no window: nothing is filed or delivered.
std::vector<ReceivedMessage> AcceptReliableMessage(ReliableState& state, std::uint8_t channel,
                                                   std::uint16_t seq, const std::uint8_t* data,
                                                   std::size_t len);

// Forgets everything in flight in both directions; the two counters and
// the send budget stay.
void ResetTransport(ReliableState& state);

// Encodes one system message and sends it to the peer as one datagram, as
// an answer.
void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const Bytes& body);
void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const std::uint8_t* body, std::size_t len);

}  // namespace krv
