// Outbound RPCs: one reliable data message on channel 17 per call, with its
// own sequence number and retransmission entry, handed to the transport. A
// peer whose send queue is full gets nothing more and is marked for the
// drop that the main loop carries out.
//
// Every send is told why it goes (SendReason, lobby.h), and what it costs
// is decided here from that and from the peer it goes to; the budget
// itself is the transport's (transport/send_budget.h).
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

// A seat event grants the seats it is for an allowance past their peers'
// budgets; the transport grants it once per event, and only to a peer that
// has answered.
void GrantSeatAllowance(ServerCtx& ctx, const SendReason& why, Peer& peer) {
  if (why.event_client != -1 && why.event_client != peer.client_id) return;
  OpenSeatEventAt(peer.reliable, why.seat_event, ctx.now);
}

// What the send costs the peer it goes to: an answer when it goes to the
// RPC's own sender outside a seat event, or when the caller says so; the
// server's own traffic otherwise.
SendCause CostFor(const SendReason& why, const Peer& peer, SendCause asked) {
  if (why.sender == &peer && why.seat_event == 0) return SendCause::kAnswer;
  return asked;
}

void Send(ServerCtx& ctx, Peer& peer, const SendReason& why, std::string_view name,
          const Bytes& args, SendCause asked) {
  if (peer.send_overflow) return;
  const SendCause cause = CostFor(why, peer, asked);
  if (Peer* sender = why.sender; sender != nullptr && sender != &peer) {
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
  if (why.seat_event != 0 && cause == SendCause::kServer) GrantSeatAllowance(ctx, why, peer);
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

SendReason BeginSeatEvent(ServerCtx& ctx, const SendReason& outer, std::int32_t only_client) {
  SendReason event = outer;
  if (event.seat_event == 0) event.seat_event = ++ctx.seat_events;
  event.event_client = only_client;
  return event;
}

void SendRpc(ServerCtx& ctx, Peer& peer, const SendReason& why, std::string_view name,
             const Bytes& args) {
  Send(ctx, peer, why, name, args, SendCause::kServer);
}

void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  SendRpc(ctx, peer, ServerTraffic(), name, args);
}

void SendAnswer(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  Send(ctx, peer, ByRpcOf(peer), name, args, SendCause::kAnswer);
}

void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, const SendReason& why,
                          std::string_view name, const Bytes& args) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == -1) continue;
    if (Peer* peer = FindEstablishedPeer(ctx, seat.client_id)) SendRpc(ctx, *peer, why, name, args);
  }
}

void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, std::string_view name,
                          const Bytes& args) {
  SendRpcToRoomClients(ctx, room, ServerTraffic(), name, args);
}

}  // namespace krv
