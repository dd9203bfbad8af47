#include "main/intake.h"

#include <algorithm>
#include <atomic>

#include "lobby/lobby.h"
#include "main/capture.h"
#include "main/peer_session.h"

namespace krv {

namespace {

constexpr char kTimeoutReason[] = "Reliable message timeout";
constexpr char kLoginTimeoutReason[] = "Login timeout";
constexpr char kSilenceReason[] = "Idle timeout";
constexpr char kServerFullReason[] = "Server full";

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

// The peers connected or established too long without a login, then those
// silent too long, `budget` of them at the most. A silent entry that never
// got as far as a session simply goes, as an idle one does.
std::size_t DropExpiredPeers(ServerCtx& ctx, std::size_t budget) {
  std::size_t dropped = 0;
  while (dropped < budget) {
    Peer* peer = PeerPastLoginAge(ctx.peers, ctx.now);
    if (peer == nullptr) break;
    if (peer->established) {
      DropPeer(ctx, *peer, kLoginTimeoutReason);
    } else {
      RemoveIdlePeer(ctx.peers, *peer);  // its Connect answered, never established
    }
    ++dropped;
  }
  while (dropped < budget) {
    Peer* peer = PeerPastSilence(ctx.peers, ctx.now);
    if (peer == nullptr) break;
    if (StandingOf(*peer) == PeerStanding::kUnestablished) {
      ErasePeer(ctx.peers, *peer);
    } else {
      DropPeer(ctx, *peer, kSilenceReason);
    }
    ++dropped;
  }
  return dropped;
}

bool HoldsSeat(const void* owner, const Peer& peer) {
  const auto& ctx = *static_cast<const ServerCtx*>(owner);
  return ctx.client_room.find(peer.client_id) != ctx.client_room.end();
}

// A logged-in peer yields its entry to a newcomer as a dropped peer goes
// (its seat waits for a rejoin), told why, without a line of its own: the
// table counts these and says so once a minute.
void YieldLogin(void* owner, Peer& peer, Displacement why) {
  auto& ctx = *static_cast<ServerCtx*>(owner);
  Bump(ctx.metrics.peers_dropped, why == Displacement::kSilentLogin
                                      ? PeerDropReason::kSilence
                                      : PeerDropReason::kLoginShare);
  Bytes body;
  AppendString(body, why == Displacement::kSilentLogin ? kSilenceReason : kServerFullReason);
  SendSystemTo(peer.reliable, peer.addr, *ctx.sink, kSysDisconnect, body);
  RemovePeerSession(ctx, peer);
  ErasePeer(ctx.peers, peer);
}

// While the batch's datagram `entry` is handled, the processor is asked
// for the peer entry of the one after it, whose index slot it was asked
// for before (see IntakeBatch), so that the next datagram's misses overlap
// the work on this one.
void PrefetchAhead(const ServerCtx& ctx, const ReceiveBatch& batch, std::size_t entry) {
  if (entry + 1 >= batch.count) return;
  const sockaddr_in& from = batch.from[batch.slots[entry + 1]];
  if (const Peer* peer = FindPeer(ctx.peers, from)) PrefetchPeer(*peer);
}

}  // namespace

void RunTurnTimers(ServerCtx& ctx, double now) {
  ctx.now = now;
  RemoveIdlePeers(ctx.peers, now, kTimerWorkPerTurn);
  DropExpiredPeers(ctx, kTimerWorkPerTurn);
  UpdateRooms(ctx, now);
  DropOverflowedPeers(ctx);
  ServiceDuePeers(ctx);
  DropOverflowedPeers(ctx);
  PublishLobbyFigures(ctx, now);
}

void ServiceDuePeers(ServerCtx& ctx) {
  // The peers due longest, kTimerWorkPerTurn at the most, in key order;
  // the rest are due still at the next turn, which takes them first. A
  // drop erases that peer alone (what it sends the rest of its room only
  // marks a peer that overflows, for DropOverflowedPeers), so the walk goes
  // on past it: dropping N peers costs O(N log N) over the turns.
  CountingSink retransmissions(*ctx.sink, ctx.metrics.reliable_retransmissions);
  for (Peer* peer : PeersWithTransmissionDue(ctx.peers, ctx.now, kTimerWorkPerTurn)) {
    if (!ServiceReliable(peer->reliable, peer->addr, retransmissions, ctx.now)) {
      DropPeer(ctx, *peer, kTimeoutReason);
      continue;
    }
    RescheduleRetransmission(ctx.peers, *peer);
  }
}

void IntakeDatagram(ServerCtx& ctx, const ServerIdentity& server, RotatingFile* capture,
                    const sockaddr_in& from, const std::uint8_t* data, std::size_t n, double t) {
  ctx.now = t;
  Bump(ctx.metrics.datagrams_received);
  // A banned address is shut out before it costs anything: no rate-limit
  // entry, no peer entry, no answer.
  if (IsIPv4Banned(ctx.bans, ntohl(from.sin_addr.s_addr))) {
    Bump(ctx.metrics.datagrams_banned);
    return;
  }
  // A refused datagram never reaches the peer table: a blocked source
  // cannot make or keep an entry with it.
  if (!RateLimitAccept(ctx.rate_limits, from, t)) {
    Bump(ctx.metrics.datagrams_rate_limited);
    return;
  }
  const LoginYield yield{{&ctx, HoldsSeat}, &ctx, YieldLogin};
  Peer* found = FindOrAddPeer(ctx.peers, from, t, &yield);
  if (found == nullptr) return;
  Peer& peer = *found;
  peer.addr = from;
  TouchPeer(ctx.peers, peer, t);
  NoteDatagram(peer.reliable, n);
  NoteHeard(peer.reliable, ctx.now);
  if (capture != nullptr) WriteCaptureRecord(*capture, data, n);
  DatagramScope scope{ctx, peer, server};
  // Once the peer is owed more than it may be, the rest of its datagram
  // goes unread: it is dropped right after.
  SplitDatagram(data, n, [&](const Msg& msg) {
    if (!peer.send_overflow) HandleMessage(scope, msg);
  });
  if (scope.erase_after) ErasePeer(ctx.peers, peer);
  DropOverflowedPeers(ctx);
}

std::size_t IntakeBatch(ServerCtx& ctx, const ServerIdentity& server, RotatingFile* capture,
                        ReceiveBatch& batch, LoopClock clock, PcapWriter* pcap,
                        double started) {
  // The index slots of every datagram of the batch at once: their misses
  // are served together instead of one after the other.
  for (std::size_t entry = batch.next; entry < batch.count; ++entry) {
    PrefetchPeerSlot(ctx.peers, batch.from[batch.slots[entry]]);
  }
  const double start = started >= 0 ? started : clock();
  std::size_t taken = 0;
  ReceivedDatagram datagram;
  while (TakeDatagram(batch, datagram)) {
    PrefetchAhead(ctx, batch, batch.next - 1);
    const double t = clock();
    if (pcap != nullptr) RecordReceived(*pcap, datagram.from, datagram.data, datagram.size);
    IntakeDatagram(ctx, server, capture, datagram.from, datagram.data, datagram.size, t);
    ++taken;
    if (t - start >= kIntakeSecondsPerTurn) break;
  }
  return taken;
}

}  // namespace krv
