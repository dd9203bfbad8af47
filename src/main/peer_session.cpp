#include "main/peer_session.h"

#include "admission/peer_source.h"
#include "lobby/lobby.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

constexpr char kOverflowReason[] = "Too many unacknowledged messages";
constexpr char kBroadcastOverflowReason[] = "Too many broadcasts";

// The metrics' reason of a drop, from the reason text the peer is sent.
PeerDropReason DropReasonOf(std::string_view reason) {
  if (reason == kOverflowReason) return PeerDropReason::kSendOverflow;
  if (reason == kBroadcastOverflowReason) return PeerDropReason::kBroadcastOverflow;
  if (reason == "Login timeout") return PeerDropReason::kLoginTimeout;
  if (reason == "Idle timeout") return PeerDropReason::kSilence;
  return PeerDropReason::kReliableTimeout;
}

}  // namespace

void RemovePeerSession(ServerCtx& ctx, Peer& peer) {
  const std::int32_t client_id = peer.client_id;
  if (client_id >= 0) DisconnectClientFromRoom(ctx, client_id, ctx.now);
  SetPeerEstablished(ctx.peers, peer, false);
  SetPeerClientId(ctx.peers, peer, -1);
  SetPeerConnected(ctx.peers, peer, false);
  // A login without a seat ends with its last session.
  ForgetUnheldLogin(ctx, peer.user_id, client_id);
  peer.user_id = 0;
  peer.reliable.next_send_seq = 1;
  peer.reliable.next_ack_seq = 0;
  peer.version_check_sent = false;
  peer.send_overflow = false;
  peer.broadcast_overflow = false;
  ResetTransport(peer.reliable);
  TouchPeer(ctx.peers, peer, ctx.now);
}

void DropOverflowedPeers(ServerCtx& ctx) {
  // A drop tells the rest of the room, which may overflow another queue
  // and append to the list; every entry drops one peer, so this ends.
  for (std::size_t i = 0; i < ctx.overflowed_peers.size(); ++i) {
    const std::string key = ctx.overflowed_peers[i];
    Peer* peer = FindPeerByKey(ctx.peers, key);
    if (peer == nullptr || !peer->send_overflow) continue;
    DropPeer(ctx, *peer, peer->broadcast_overflow ? kBroadcastOverflowReason : kOverflowReason);
  }
  ctx.overflowed_peers.clear();
}

void DropPeer(ServerCtx& ctx, Peer& peer, std::string_view reason) {
  KRV_LOG_LIMITED(kEvent, "drop peer", SourceOf(peer), "drop peer client=%d peerNum=%d: %.*s",
                  peer.client_id, peer.peer_num, static_cast<int>(reason.size()), reason.data());
  Bump(ctx.metrics.peers_dropped, DropReasonOf(reason));
  Bytes body;
  AppendString(body, reason);
  SendSystemTo(peer.reliable, peer.addr, *ctx.sink, kSysDisconnect, body);
  RemovePeerSession(ctx, peer);
  ErasePeer(ctx.peers, peer);
}

}  // namespace krv
