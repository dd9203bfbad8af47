// Outbound RPCs: one reliable data message on channel 17 per call, with its
// own sequence number and retransmission entry, handed to the transport. A
// peer whose send queue is full gets nothing more and is marked for the
// drop that the main loop carries out.
#include <string>

#include "lobby/internal.h"
#include "log/log.h"

namespace krv {

void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  if (peer.send_overflow) return;
  const ReliableSend sent = SendReliable(peer.reliable, peer.addr, *ctx.sink, ctx.now,
                                         kReliableRpcChannel, MakeRpc(name, args));
  if (!sent.filed) {
    peer.send_overflow = true;
    ctx.overflowed_peers.push_back(*peer.key);
    return;
  }
  NoteReliableSend(ctx.peers, peer, ctx.now);
  LogDetail("-> RPC %.*s client=%d ch=%u seq=%u pending=%zu", static_cast<int>(name.size()),
            name.data(), peer.client_id, static_cast<unsigned>(kReliableRpcChannel),
            static_cast<unsigned>(sent.seq), sent.pending);
}

void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, std::string_view name,
                          const Bytes& args) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == -1) continue;
    if (Peer* peer = FindEstablishedPeer(ctx, seat.client_id)) SendRpc(ctx, *peer, name, args);
  }
}

}  // namespace krv
