#include "transport/transport.h"

#include <algorithm>
#include <cstdio>
#include <limits>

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
// Until a peer has answered, it gets at most this many bytes for each byte
// received from it (the anti-amplification rule of RFC 9000, section 8.1).
constexpr std::uint64_t kUnansweredBytesPerByteReceived = 3;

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

std::uint32_t PendingKey(std::uint8_t channel, std::uint16_t seq) {
  return (static_cast<std::uint32_t>(channel) << 16) | seq;
}

// Sends the datagram unless the peer's budget forbids it; false when held
// back.
bool Transmit(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
              const Bytes& datagram) {
  SendBudget& budget = state.budget;
  if (!budget.answered) {
    const std::uint64_t allowed = kUnansweredBytesPerByteReceived * budget.bytes_received;
    if (budget.bytes_sent + datagram.size() > allowed) return false;
    budget.bytes_sent += datagram.size();
  }
  sink.Send(to, datagram);
  return true;
}

void ReleaseHeld(ReliableState& state, std::size_t bytes) {
  state.held_bytes -= bytes;
  if (state.pool != nullptr) state.pool->bytes -= bytes;
}

void LogIgnored(std::uint8_t channel, std::uint16_t seq, std::uint16_t expected, int distance) {
  std::fprintf(stderr,
               "[krvserv] RPC confiável ignorado: ch=%u seq=%u expected=%u distance=%d\n",
               static_cast<unsigned>(channel), static_cast<unsigned>(seq),
               static_cast<unsigned>(expected), distance);
}

}  // namespace

void FilePending(ReliableState& state, ReliableMessage message) {
  const std::uint32_t key = PendingKey(message.channel, message.seq);
  state.pending.push_back(std::move(message));
  state.pending_index[key] = std::prev(state.pending.end());
}

void NoteDatagram(ReliableState& state, std::size_t bytes) {
  ++state.budget.datagrams_received;
  if (!state.budget.answered) state.budget.bytes_received += bytes;
}

ReliableSend SendReliable(ReliableState& state, const sockaddr_in& to, DatagramSink& sink,
                          double now, std::uint8_t channel, const Bytes& payload) {
  if (state.pending.size() >= kMaxPendingPerPeer) return {false, 0, state.pending.size()};
  const std::uint16_t seq = state.next_send_seq;
  state.next_send_seq = static_cast<std::uint16_t>(seq + 1);
  ReliableMessage message;
  message.channel = channel;
  message.seq = seq;
  message.bytes = MakeDataMsg(kMsgData, channel, seq, payload);
  message.last_sent = now;
  message.attempts = 1;
  message.sent_after_datagram = state.budget.datagrams_received;
  FilePending(state, std::move(message));
  (void)Transmit(state, to, sink, state.pending.back().bytes);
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
    if (message.attempts >= kMaxTransmissions) {
      std::fprintf(stderr, "[krvserv] timeout confiável: ch=%u seq=%u attempts=%d\n",
                   static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                   message.attempts);
      return false;
    }
    (void)Transmit(state, to, sink, message.bytes);
    message.last_sent = now;
    ++message.attempts;
    std::fprintf(stderr, "[krvserv] retransmitindo RPC: ch=%u seq=%u attempt=%d\n",
                 static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                 message.attempts);
  }
  return true;
}

bool HandleAck(ReliableState& state, const std::uint8_t* data, std::size_t len) {
  if (len % kAckEntryBytes != 0) {
    std::fprintf(stderr, "[krvserv] ACK malformado: len=%zu\n", len);
    return false;
  }
  for (std::size_t i = 0; i < len; i += kAckEntryBytes) {
    const auto seq = static_cast<std::uint16_t>(data[i + 1] | (data[i + 2] << 8));
    const auto found = state.pending_index.find(PendingKey(data[i], seq));
    if (found == state.pending_index.end()) continue;
    // Heard in a datagram the peer sent after it: the peer receives what is
    // sent to its address, so the address is its own.
    if (found->second->sent_after_datagram < state.budget.datagrams_received) {
      state.budget.answered = true;
    }
    state.pending.erase(found->second);
    state.pending_index.erase(found);
  }
  return true;
}

std::vector<ReceivedMessage> ReceiveReliable(ReliableState& state, const sockaddr_in& to,
                                             DatagramSink& sink, std::uint8_t channel,
                                             std::uint16_t seq, const std::uint8_t* data,
                                             std::size_t len) {
  Bytes& ack = Scratch();
  AppendAck(ack, state.next_ack_seq, channel, seq);
  if (Transmit(state, to, sink, ack)) {
    state.next_ack_seq = static_cast<std::uint16_t>(state.next_ack_seq + 1);
  }
  return AcceptReliableMessage(state, channel, seq, data, len);
}

std::vector<ReceivedMessage> AcceptReliableMessage(ReliableState& state, std::uint8_t channel,
                                                   std::uint16_t seq, const std::uint8_t* data,
                                                   std::size_t len) {
  ReceiveState& window = state.receive_states[channel];
  const int distance = SequenceDistance(seq, window.expected);
  std::vector<ReceivedMessage> deliverable;
  if (distance == 0) {
    deliverable.push_back(ReceivedMessage{channel, seq, Bytes(data, data + len)});
    window.expected = static_cast<std::uint16_t>(window.expected + 1);
    for (auto held = window.held.find(window.expected); held != window.held.end();
         held = window.held.find(window.expected)) {
      ReleaseHeld(state, held->second.payload.size());
      deliverable.push_back(std::move(held->second));
      window.held.erase(held);
      window.expected = static_cast<std::uint16_t>(window.expected + 1);
    }
    return deliverable;
  }
  if (distance >= 1 && distance <= kReceiveWindow) {
    // A second early copy of the same number changes nothing: the first stays.
    if (window.held.count(seq) != 0) return deliverable;
    if (len > kMaxHeldBytesPerPeer - state.held_bytes) {
      std::fprintf(stderr,
                   "[krvserv] RPC confiável descartado: ch=%u seq=%u len=%zu retidos=%zu\n",
                   static_cast<unsigned>(channel), static_cast<unsigned>(seq), len,
                   state.held_bytes);
      return deliverable;
    }
    // With every peer's share taken, an early message is no better than one
    // outside the window: its sender repeats it once the gap is filled.
    if (state.pool != nullptr && len > state.pool->limit - std::min(state.pool->limit,
                                                                    state.pool->bytes)) {
      LogIgnored(channel, seq, window.expected, distance);
      return deliverable;
    }
    window.held.emplace(seq, ReceivedMessage{channel, seq, Bytes(data, data + len)});
    state.held_bytes += len;
    if (state.pool != nullptr) state.pool->bytes += len;
    return deliverable;
  }
  LogIgnored(channel, seq, window.expected, distance);
  return deliverable;
}

void ResetTransport(ReliableState& state) {
  state.pending.clear();
  state.pending_index.clear();
  state.receive_states.clear();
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
  (void)Transmit(state, to, sink, datagram);
}

}  // namespace krv
