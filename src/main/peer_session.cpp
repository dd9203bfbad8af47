#include "main/peer_session.h"

#include <cstdio>

#include "lobby/lobby.h"

namespace krv {

void RemovePeerSession(ServerCtx& ctx, Peer& peer) {
  if (peer.client_id >= 0) DisconnectClientFromRoom(ctx, peer.client_id, ctx.now);
  SetPeerEstablished(ctx.peers, peer, false);
  SetPeerClientId(ctx.peers, peer, -1);
  peer.user_id = 0;
  peer.reliable.next_send_seq = 1;
  peer.reliable.next_ack_seq = 0;
  peer.version_check_sent = false;
  ResetTransport(peer.reliable);
  TouchPeer(ctx.peers, peer, ctx.now);
}

void DropPeer(ServerCtx& ctx, Peer& peer, std::string_view reason) {
  std::fprintf(stderr, "[krvserv] drop peer client=%d peerNum=%d: %.*s\n", peer.client_id,
               peer.peer_num, static_cast<int>(reason.size()), reason.data());
  Bytes body;
  AppendString(body, reason);
  SendSystemTo(*ctx.sink, peer.addr, kSysDisconnect, body);
  RemovePeerSession(ctx, peer);
  ErasePeer(ctx.peers, peer);
}

}  // namespace krv
