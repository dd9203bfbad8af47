#include "transport/transport.h"

#include <algorithm>
#include <limits>

#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

constexpr double kRetransmitInterval = 0.5;
constexpr std::int32_t kMaxTransmissions = 8;
constexpr int kReceiveWindow = 64;
// What one peer may have waiting for a gap, over all its channels. A game
// client's RPCs are small and rarely out of order, so a window's worth of
// them stays far below this; without the cap a peer that never fills its
// gaps could park 16 channels x 64 full-size datagrams (about 64 MiB) each.
constexpr std::size_t kMaxHeldBytesPerPeer = 256 * 1024;
constexpr std::size_t kAckEntryBytes = 3;
// seq - expected as a signed distance, taken modulo 65536 into -32768..32767.
int SequenceDistance(std::uint16_t seq, std::uint16_t expected) {
  int d = static_cast<int>(seq) - static_cast<int>(expected);
  if (d < -32767) d += 65536;
  if (d > 32767) d -= 65536;
  return d;
}

// The buffer the unsaved datagrams (pongs, acknowledgements, the other
// system messages) are built in, emptied for each one and reused: the sink
// copies what it is given before Send returns.
Bytes& Scratch() {
  static thread_local Bytes datagram;
  datagram.clear();
  return datagram;
}

std::uint32_t HeldKey(std::uint8_t channel, std::uint16_t seq) {
  return (static_cast<std::uint32_t>(channel) << 16) | seq;
}

// The pending message with this channel and seq, or pending.end(). The
// queue ascends in seq from its front (one counter numbers them all), so
// the distance from the front's seq orders it.
std::vector<ReliableMessage>::iterator FindPending(std::vector<ReliableMessage>& pending,
                                                   std::uint8_t channel, std::uint16_t seq) {
  if (pending.empty()) return pending.end();
  const std::uint16_t front = pending.front().seq;
  const auto ahead = [front](std::uint16_t s) { return static_cast<std::uint16_t>(s - front); };
  const auto found = std::lower_bound(
      pending.begin(), pending.end(), ahead(seq),
      [&](const ReliableMessage& m, std::uint16_t d) { return ahead(m.seq) < d; });
  if (found == pending.end() || found->seq != seq || found->channel != channel) {
    return pending.end();
  }
  return found;
}

// Gives the queue's storage back: a peer with nothing awaiting
// acknowledgement keeps no heap for it.
void ReleaseIfEmpty(std::vector<ReliableMessage>& pending) {
  if (pending.empty()) std::vector<ReliableMessage>().swap(pending);
}

void ReleasePending(ReliableState& state, std::size_t bytes) {
  state.pending_bytes -= static_cast<std::uint32_t>(bytes);
  if (state.pool == nullptr) return;
  state.pool->pending_bytes -= bytes;
  if (bytes != 0 && state.pending_bytes == 0) --state.pool->peers_pending;
}

// Whether a message of `size` bytes would take the peer past its fair
// share of a full pool of pending bytes. Below the pool's limit a burst
// takes what it needs.
bool OverPendingShare(const ReliableState& state, std::size_t size) {
  if (state.pool == nullptr) return false;
  const HeldPool& pool = *state.pool;
  if (pool.pending_bytes + size <= pool.pending_limit) return false;
  const std::size_t owing = pool.peers_pending + (state.pending_bytes == 0 ? 1 : 0);
  const std::size_t share = std::max(kMinPendingShare, pool.pending_limit / owing);
  return state.pending_bytes + size > share;
}

// Sends the datagram unless the peer's budget holds it back (false).
bool Transmit(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
              const Bytes& datagram, CopyKind kind, std::uint32_t* from_allowance = nullptr) {
  const CopyCharge charge =
      ChargeCopy(state.budget, datagram.size() + kDatagramOverheadBytes, kind);
  if (!charge.goes) return false;
  if (from_allowance != nullptr) *from_allowance += charge.from_allowance;
  sink.Send(to, datagram);
  return true;
}

CopyKind KindOfNextCopy(const ReliableMessage& message) {
  if (message.attempts > 0) return CopyKind::kRepetition;
  return message.cause == SendCause::kServer ? CopyKind::kFirstServer : CopyKind::kFirstAnswer;
}

// One more transmission of a pending message (its first, too), unless the
// budget holds it back; only a copy that went out is counted, and only a
// repetition that went out is logged.
bool TransmitPending(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                     ReliableMessage& message, double now) {
  if (!Transmit(state, to, sink, message.bytes, KindOfNextCopy(message),
                &message.allowance_bytes)) {
    if (!message.held) {
      message.held = true;
      ++state.held_sends;
    }
    return false;
  }
  if (message.held) {
    message.held = false;
    --state.held_sends;
  }
  message.last_copy = now;
  ++message.attempts;
  if (message.attempts > 1) {
    KRV_LOG_LIMITED(kDetail, "retransmitindo RPC", "",
                    "retransmitindo RPC: ch=%u seq=%u attempt=%d",
                    static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                    message.attempts);
  }
  return true;
}

// A message acknowledged although it was first sent at `heard`: every
// message whose copies all went out before it (in an earlier turn) was
// lost on the way, so what
// those copies drew on the seat-event allowance leaves its window (it stays
// spent). The window then bounds the copies in flight, not the lost ones,
// and the repetitions of a lost room showing still go at once. This gives
// an address nothing a blind acknowledgement of those messages would not.
void ReleaseOvertaken(ReliableState& state, double heard) {
  for (ReliableMessage& message : state.pending) {
    if (message.first_sent >= heard) return;
    if (message.allowance_bytes == 0 || message.last_copy >= heard) continue;
    ReturnToWindow(state.budget, message.allowance_bytes);
    message.allowance_bytes = 0;
  }
}

bool TimedOut(const ReliableMessage& message) {
  KRV_LOG_LIMITED(kEvent, "timeout confiável", "", "timeout confiável: ch=%u seq=%u attempts=%d",
                  static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                  message.attempts);
  return false;
}

void ReleaseHeld(ReliableState& state, std::size_t bytes) {
  state.held_bytes -= static_cast<std::uint32_t>(bytes);
  if (state.pool != nullptr) state.pool->bytes -= bytes;
}

bool IsReliableChannel(std::uint8_t channel) {
  return channel >= kFirstReliableChannel &&
         static_cast<std::size_t>(channel - kFirstReliableChannel) < kReliableChannels;
}

void LogIgnored(std::uint8_t channel, std::uint16_t seq, std::uint16_t expected, int distance) {
  KRV_LOG_LIMITED(kDetail, "RPC confiável ignorado", "",
                  "RPC confiável ignorado: ch=%u seq=%u expected=%u distance=%d",
                  static_cast<unsigned>(channel), static_cast<unsigned>(seq),
                  static_cast<unsigned>(expected), distance);
}

}  // namespace

ReceiveState& ReceiveStateOf(ReliableState& state, std::uint8_t channel) {
  if (channel == kReliableRpcChannel) return state.rpc_window;
  if (state.other_windows == nullptr) {
    state.other_windows = std::make_unique<std::array<ReceiveState, kReliableChannels>>();
  }
  // Reduced into range, so that no channel a caller passes indexes past the
  // windows.
  return (*state.other_windows)[static_cast<std::size_t>(channel - kFirstReliableChannel) %
                                kReliableChannels];
}

void FilePending(ReliableState& state, ReliableMessage message) {
  const auto size = static_cast<std::uint32_t>(message.bytes.size());
  if (state.pool != nullptr) {
    if (state.pending_bytes == 0) ++state.pool->peers_pending;
    state.pool->pending_bytes += size;
  }
  state.pending_bytes += size;
  state.pending.push_back(std::move(message));
}

void OpenSeatEvent(ReliableState& state, std::uint64_t event, std::uint32_t bytes) {
  GrantAllowance(state.budget, event, bytes);
}

void OpenSeatEventAt(ReliableState& state, std::uint64_t event, double now) {
  if (AnsweredRecently(state.budget, now)) OpenSeatEvent(state, event);
}

void NoteDatagram(ReliableState& state, std::size_t bytes) {
  ChargeReceived(state.budget, bytes);
}

void NoteHeard(ReliableState& state, double now) {
  NoteHeardAt(state.budget, now);
  // A retransmission interval after their last copies went out, and still
  // unacknowledged by a peer that is talking: those copies were lost.
  if (state.budget.allowance_unacknowledged != 0) {
    ReleaseOvertaken(state, now - kRetransmitInterval);
  }
}

ReliableSend SendReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                          double now, std::uint8_t channel, const Bytes& payload,
                          SendCause cause) {
  if (state.pending.size() >= kMaxPendingPerPeer) return {false, 0, state.pending.size()};
  const std::uint16_t seq = state.next_send_seq;
  ReliableMessage message;
  message.bytes = MakeDataMsg(kMsgData, channel, seq, payload);
  if (OverPendingShare(state, message.bytes.size())) {
    ++state.pool->refused_pending_share;
    return {false, 0, state.pending.size()};
  }
  state.next_send_seq = static_cast<std::uint16_t>(seq + 1);
  message.channel = channel;
  message.seq = seq;
  message.last_sent = now;
  message.first_sent = now;
  message.sent_after_datagram = state.budget.datagrams_received;
  message.cause = cause;
  FilePending(state, std::move(message));
  (void)TransmitPending(state, to, sink, state.pending.back(), now);
  return {true, seq, state.pending.size()};
}

bool TransmissionDue(double last_sent, double now) {
  return now - last_sent >= kRetransmitInterval;
}

double EarliestTransmission(const ReliableState& state) {
  double earliest = std::numeric_limits<double>::infinity();
  for (const ReliableMessage& message : state.pending) {
    earliest = std::min(earliest, message.last_sent);
  }
  return earliest;
}

bool ServiceReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now) {
  for (ReliableMessage& message : state.pending) {
    if (!TransmissionDue(message.last_sent, now)) continue;
    if (message.attempts >= kMaxTransmissions) return TimedOut(message);
    message.last_sent = now;
    if (TransmitPending(state, to, sink, message, now)) continue;
    // Held back again: past the time its transmissions would have taken,
    // and with the peer silent, it goes as if they had all been lost.
    if (HeldTooLong(state.budget, message.first_sent, now,
                    kMaxTransmissions * kRetransmitInterval)) {
      return TimedOut(message);
    }
  }
  return true;
}

void SendHeld(ReliableState& state, const sockaddr_in& to, DatagramSink& sink, double now) {
  for (ReliableMessage& message : state.pending) {
    if (state.held_sends == 0) return;
    if (!message.held) continue;
    if (!TransmitPending(state, to, sink, message, now)) return;
    message.last_sent = now;
  }
}

bool HandleAck(ReliableState& state, const std::uint8_t* data, std::size_t len) {
  if (len % kAckEntryBytes != 0) {
    return false;
  }
  double latest_heard = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < len; i += kAckEntryBytes) {
    const auto seq = static_cast<std::uint16_t>(data[i + 1] | (data[i + 2] << 8));
    const auto found = FindPending(state.pending, data[i], seq);
    if (found == state.pending.end()) continue;
    latest_heard = std::max(latest_heard, found->first_sent);
    NoteAcknowledged(state.budget, found->attempts > 0, found->sent_after_datagram,
                     found->allowance_bytes);
    if (found->held) --state.held_sends;
    ReleasePending(state, found->bytes.size());
    state.pending.erase(found);
  }
  if (state.budget.allowance_unacknowledged != 0) ReleaseOvertaken(state, latest_heard);
  ReleaseIfEmpty(state.pending);
  return true;
}

std::vector<ReceivedMessage> ReceiveReliable(ReliableState& state, const sockaddr_in& to,
                                             DatagramSink& sink, std::uint8_t channel,
                                             std::uint16_t seq, const std::uint8_t* data,
                                             std::size_t len) {
  // Held back by the budget, an acknowledgement was never written: the next
  // one carries the same counter.
  Bytes& ack = Scratch();
  AppendAck(ack, state.next_ack_seq, channel, seq);
  if (Transmit(state, to, sink, ack, CopyKind::kControl)) {
    state.next_ack_seq = static_cast<std::uint16_t>(state.next_ack_seq + 1);
  }
  return AcceptReliableMessage(state, channel, seq, data, len);
}

std::vector<ReceivedMessage> AcceptReliableMessage(ReliableState& state, std::uint8_t channel,
                                                   std::uint16_t seq, const std::uint8_t* data,
                                                   std::size_t len) {
  std::vector<ReceivedMessage> deliverable;
  if (!IsReliableChannel(channel)) return deliverable;
  ReceiveState& window = ReceiveStateOf(state, channel);
  const int distance = SequenceDistance(seq, window.expected);
  if (distance == 0) {
    deliverable.push_back(ReceivedMessage{channel, seq, Bytes(data, data + len)});
    window.expected = static_cast<std::uint16_t>(window.expected + 1);
    while (state.held != nullptr) {
      const auto held = state.held->find(HeldKey(channel, window.expected));
      if (held == state.held->end()) break;
      ReleaseHeld(state, held->second.payload.size());
      deliverable.push_back(std::move(held->second));
      state.held->erase(held);
      if (state.held->empty()) state.held.reset();
      window.expected = static_cast<std::uint16_t>(window.expected + 1);
    }
    return deliverable;
  }
  if (distance >= 1 && distance <= kReceiveWindow) {
    // A second early copy of the same number changes nothing: the first stays.
    if (state.held != nullptr && state.held->count(HeldKey(channel, seq)) != 0) {
      return deliverable;
    }
    if (len > kMaxHeldBytesPerPeer - state.held_bytes) {
      if (state.pool != nullptr) ++state.pool->refused_peer_share;
      KRV_LOG_LIMITED(kWarning, "RPC confiável descartado", "",
                      "RPC confiável descartado: ch=%u seq=%u len=%zu retidos=%zu",
                      static_cast<unsigned>(channel), static_cast<unsigned>(seq), len,
                      static_cast<std::size_t>(state.held_bytes));
      return deliverable;
    }
    // With every peer's share taken, an early message is no better than one
    // outside the window: its sender repeats it once the gap is filled.
    if (state.pool != nullptr && len > state.pool->limit - std::min(state.pool->limit,
                                                                    state.pool->bytes)) {
      ++state.pool->refused_all_peers;
      LogIgnored(channel, seq, window.expected, distance);
      return deliverable;
    }
    if (state.held == nullptr) state.held = std::make_unique<HeldMessages>();
    state.held->emplace(HeldKey(channel, seq), ReceivedMessage{channel, seq, Bytes(data, data + len)});
    state.held_bytes += static_cast<std::uint32_t>(len);
    if (state.pool != nullptr) state.pool->bytes += len;
    return deliverable;
  }
  LogIgnored(channel, seq, window.expected, distance);
  return deliverable;
}

void ResetTransport(ReliableState& state) {
  ReleasePending(state, state.pending_bytes);
  std::vector<ReliableMessage>().swap(state.pending);
  state.held_sends = 0;
  state.budget.allowance_unacknowledged = 0;
  state.rpc_window = {};
  state.other_windows.reset();
  state.held.reset();
  ReleaseHeld(state, state.held_bytes);
}

void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const Bytes& body) {
  SendSystemTo(state, to, sink, id, body.data(), body.size());
}

void SendSystemTo(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                  std::uint8_t id, const std::uint8_t* body, std::size_t len) {
  Bytes& datagram = Scratch();
  AppendSystemMsg(datagram, id, body, len);
  (void)Transmit(state, to, sink, datagram, CopyKind::kControl);
}

}  // namespace krv
