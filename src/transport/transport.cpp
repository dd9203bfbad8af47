#include "transport/transport.h"

#include <sys/socket.h>

#include <cstdio>

#include "main/server_ctx.h"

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

std::size_t HeldBytes(const Peer& peer) {
  std::size_t total = 0;
  for (const auto& [channel, state] : peer.receive_states) {
    for (const auto& [seq, message] : state.held) total += message.payload.size();
  }
  return total;
}

}  // namespace

void SendDatagram(int sock, const Peer& peer, const Bytes& bytes) {
  (void)sendto(sock, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
}

bool ServiceReliable(int sock, Peer& peer, double now) {
  for (ReliableMessage& message : peer.pending) {
    if (now - message.last_sent < kRetransmitInterval) continue;
    if (message.attempts >= kMaxTransmissions) {
      std::fprintf(stderr, "[krvserv] timeout confiável: ch=%u seq=%u attempts=%d\n",
                   static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                   message.attempts);
      return false;
    }
    SendDatagram(sock, peer, message.bytes);
    message.last_sent = now;
    ++message.attempts;
    std::fprintf(stderr, "[krvserv] retransmitindo RPC: ch=%u seq=%u attempt=%d\n",
                 static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq),
                 message.attempts);
  }
  return true;
}

bool HandleAck(Peer& peer, const std::uint8_t* data, std::size_t len) {
  if (len % kAckEntryBytes != 0) {
    std::fprintf(stderr, "[krvserv] ACK malformado: len=%zu\n", len);
    return false;
  }
  for (std::size_t i = 0; i < len; i += kAckEntryBytes) {
    const std::uint8_t channel = data[i];
    const auto seq = static_cast<std::uint16_t>(data[i + 1] | (data[i + 2] << 8));
    std::erase_if(peer.pending, [&](const ReliableMessage& message) {
      return message.channel == channel && message.seq == seq;
    });
  }
  return true;
}

std::vector<ReceivedMessage> AcceptReliableMessage(Peer& peer, std::uint8_t channel,
                                                   std::uint16_t seq,
                                                   const std::uint8_t* data,
                                                   std::size_t len) {
  ReceiveState& state = peer.receive_states[channel];
  const int distance = SequenceDistance(seq, state.expected);
  std::vector<ReceivedMessage> deliverable;
  if (distance == 0) {
    deliverable.push_back(ReceivedMessage{channel, seq, Bytes(data, data + len)});
    state.expected = static_cast<std::uint16_t>(state.expected + 1);
    for (auto held = state.held.find(state.expected); held != state.held.end();
         held = state.held.find(state.expected)) {
      deliverable.push_back(std::move(held->second));
      state.held.erase(held);
      state.expected = static_cast<std::uint16_t>(state.expected + 1);
    }
    return deliverable;
  }
  if (distance >= 1 && distance <= kReceiveWindow) {
    // A second early copy of the same number changes nothing: the first stays.
    if (state.held.count(seq) != 0) return deliverable;
    const std::size_t held = HeldBytes(peer);
    if (len > kMaxHeldBytesPerPeer - held) {
      std::fprintf(stderr,
                   "[krvserv] RPC confiável descartado: ch=%u seq=%u len=%zu retidos=%zu\n",
                   static_cast<unsigned>(channel), static_cast<unsigned>(seq), len, held);
      return deliverable;
    }
    state.held.emplace(seq, ReceivedMessage{channel, seq, Bytes(data, data + len)});
    return deliverable;
  }
  std::fprintf(stderr,
               "[krvserv] RPC confiável ignorado: ch=%u seq=%u expected=%u distance=%d\n",
               static_cast<unsigned>(channel), static_cast<unsigned>(seq),
               static_cast<unsigned>(state.expected), distance);
  return deliverable;
}

void ResetTransport(Peer& peer) {
  peer.pending.clear();
  peer.receive_states.clear();
}

}  // namespace krv
