#include "main/intake.h"

#include <algorithm>
#include <atomic>

#include "lobby/lobby.h"
#include "main/capture.h"
#include "main/peer_session.h"

namespace krv {

namespace {

constexpr std::uint32_t kRateWindowLimit = 40;
constexpr std::uint32_t kRateStrikesBeforeBlock = 2;
constexpr double kRateBlockSeconds = std::min(3 * 5.0, 60.0);
constexpr char kTimeoutReason[] = "Reliable message timeout";

// Passes every datagram on to the real sink and counts them: what the
// reliable service sends is all retransmission.
class CountingSink final : public DatagramSink {
 public:
  CountingSink(DatagramSink& inner, std::atomic<std::uint64_t>& count)
      : inner_(inner), count_(count) {}
  void Send(const sockaddr_in& to, const Bytes& datagram) override {
    Bump(count_);
    inner_.Send(to, datagram);
  }

 private:
  DatagramSink& inner_;
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

bool RateLimitAccept(Peer& peer, double t) {
  if (peer.blocked_until > t) return false;
  if (peer.rate_window_start == 0 || t - peer.rate_window_start >= 1.0) {
    peer.rate_window_start = t;
    peer.rate_window_count = 1;
    return true;
  }
  ++peer.rate_window_count;
  if (peer.rate_window_count <= kRateWindowLimit) return true;
  ++peer.rate_strikes;
  if (peer.rate_strikes > kRateStrikesBeforeBlock) {
    peer.rate_strikes = 0;
    peer.blocked_until = t + kRateBlockSeconds;
  }
  return false;
}

void RunTurnTimers(ServerCtx& ctx, double now) {
  ctx.now = now;
  RemoveIdlePeers(ctx.peers, now);
  UpdateRooms(ctx, now);
  DropOverflowedPeers(ctx);
  ServiceDuePeers(ctx);
  DropOverflowedPeers(ctx);
  PublishLobbyFigures(ctx, now);
}

void ServiceDuePeers(ServerCtx& ctx) {
  // Only the peers the schedule holds due are looked at, in key order. A
  // drop starts the walk over what is due then, as a walk over the whole
  // table would: the peers serviced before it have nothing due any more,
  // and the drop erases a peer that this walk's list may still hold.
  CountingSink retransmissions(*ctx.sink, ctx.metrics.reliable_retransmissions);
  bool dropped = true;
  while (dropped) {
    dropped = false;
    for (Peer* peer : PeersWithTransmissionDue(ctx.peers, ctx.now)) {
      if (!ServiceReliable(peer->reliable, peer->addr, retransmissions, ctx.now)) {
        DropPeer(ctx, *peer, kTimeoutReason);
        dropped = true;
        break;
      }
      RescheduleRetransmission(ctx.peers, *peer);
    }
  }
}

void IntakeDatagram(ServerCtx& ctx, const ServerIdentity& server, std::FILE* capture,
                    const sockaddr_in& from, const std::uint8_t* data, std::size_t n, double t) {
  ctx.now = t;
  Bump(ctx.metrics.datagrams_received);
  Peer* found = FindOrAddPeer(ctx.peers, from, t);
  if (found == nullptr) return;
  Peer& peer = *found;
  peer.addr = from;
  TouchPeer(ctx.peers, peer, t);
  if (!RateLimitAccept(peer, t)) {
    Bump(ctx.metrics.datagrams_rate_limited);
    return;
  }
  NoteDatagram(peer.reliable, n);
  if (capture != nullptr) WriteCaptureRecord(capture, data, n);
  DatagramScope scope{ctx, peer, server};
  ctx.intake_peer = &peer;
  // Once the peer is owed more than it may be, the rest of its datagram
  // goes unread: it is dropped right after.
  SplitDatagram(data, n, [&](const Msg& msg) {
    if (!peer.send_overflow) HandleMessage(scope, msg);
  });
  ctx.intake_peer = nullptr;
  if (scope.erase_after) ErasePeer(ctx.peers, peer);
  DropOverflowedPeers(ctx);
}

}  // namespace krv
