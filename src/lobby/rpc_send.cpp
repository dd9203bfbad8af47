// Outbound RPCs: one reliable data message on channel 17 per call, with its
// own sequence number and retransmission entry, handed to the transport. A
// peer whose send queue is full gets nothing more and is marked for the
// drop that the main loop carries out.
//
// What a client's RPC makes the server send to other peers is that client's
// cost: such a send never overflows the other peer's queue. Where it would,
// the sender is marked for the drop instead and the rest of its RPC goes
// nowhere, so that one client cannot get the others dropped by making the
// server owe them too much. (A queue the server's own traffic fills drops
// its peer as before: that peer is the one not reading.)
//
// What a client's RPC makes the server send that client itself is an
// answer: it stays within the client's byte budget for good, so that a
// request repeated from a forged address (a queue request that re-sends
// the seats, a choice echoed back) gets back at most three times its bytes.
// The room showing itself on an event that happens once per seat (the room
// filling, the launch, the return of a dropped player, at most once in 10
// seconds per seat) is the server's own whoever's RPC set it off: the
// player needs it whole at once. Each such event grants the seats it is for
// an allowance for the server's own traffic past three times what their
// peers sent, once their peer has acknowledged something it was sent; the
// allowance is the seat's own, not its address's: players behind one NAT
// sit in one room as often as a forger's seats do.
#include <string>

#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

void MarkOverflowed(ServerCtx& ctx, Peer& peer) {
  peer.send_overflow = true;
  ctx.overflowed_peers.push_back(*PeerKeyOf(peer));
}

void GrantSeatAllowance(ServerCtx& ctx, Peer& peer) {
  if (ctx.room_event_client != -1 && ctx.room_event_client != peer.client_id) return;
  OpenSeatEvent(peer.reliable, ctx.room_event_serial);
}

void Send(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args, SendCause cause) {
  if (peer.send_overflow) return;
  if (ctx.rpc_sender == &peer && !ctx.room_event) cause = SendCause::kAnswer;
  if (Peer* sender = ctx.rpc_sender; sender != nullptr && sender != &peer) {
    if (sender->send_overflow) return;
    if (peer.reliable.pending.size() >= kMaxPendingPerPeer) {
      KRV_LOG_LIMITED(kWarning, "RPC não cabe na fila de envio", "",
                      "%.*s para client=%d não cabe na fila de envio (pending=%zu): o remetente "
                      "client=%d peerNum=%d paga e é desconectado",
                      static_cast<int>(name.size()), name.data(), peer.client_id,
                      peer.reliable.pending.size(), sender->client_id, sender->peer_num);
      sender->broadcast_overflow = true;
      MarkOverflowed(ctx, *sender);
      return;
    }
  }
  if (ctx.room_event && cause == SendCause::kServer) GrantSeatAllowance(ctx, peer);
  const ReliableSend sent = SendReliable(peer.reliable, peer.addr, *ctx.sink, ctx.now,
                                         kReliableRpcChannel, MakeRpc(name, args), cause);
  if (!sent.filed) {
    MarkOverflowed(ctx, peer);
    return;
  }
  NoteReliableSend(ctx.peers, peer, ctx.now);
  KRV_LOG_LIMITED(kDetail, "-> RPC", "", "-> RPC %.*s client=%d ch=%u seq=%u pending=%zu",
                  static_cast<int>(name.size()), name.data(), peer.client_id,
                  static_cast<unsigned>(kReliableRpcChannel), static_cast<unsigned>(sent.seq),
                  sent.pending);
}

}  // namespace

void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  Send(ctx, peer, name, args, SendCause::kServer);
}

void SendAnswer(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  Send(ctx, peer, name, args, SendCause::kAnswer);
}

void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, std::string_view name,
                          const Bytes& args) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == -1) continue;
    if (Peer* peer = FindEstablishedPeer(ctx, seat.client_id)) SendRpc(ctx, *peer, name, args);
  }
}

}  // namespace krv
