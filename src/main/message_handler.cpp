#include "main/message_handler.h"

#include "admission/peer_source.h"
#include "lobby/lobby.h"
#include "log/log.h"
#include "log/log_budget.h"
#include "transport/transport.h"

namespace krv {

void HandleMessage(DatagramScope& scope, const Msg& msg) {
  Peer& peer = scope.peer;
  switch (msg.type) {
    case kMsgSystem:
      if (msg.len == 0) return;
      HandleSystemMessage(scope, msg.data[0], msg.data + 1, msg.len - 1);
      return;
    case kMsgAck:
      if (!peer.established) return;
      if (!HandleAck(peer.reliable, msg.data, msg.len)) {
        KRV_LOG_LIMITED(kWarning, "ACK malformado", SourceOf(peer),
                        "ACK malformado: len=%zu (peer %s)", static_cast<std::size_t>(msg.len),
                        SourceOf(peer));
      }
      SendHeld(peer.reliable, peer.addr, *scope.ctx.sink, scope.ctx.now);
      // With nothing left to repeat, the peer leaves the retransmission
      // schedule now rather than at its next due time.
      if (peer.reliable.pending.empty()) RescheduleRetransmission(scope.ctx.peers, peer);
      return;
    case kMsgData: {
      if (!peer.established) return;
      if (msg.channel < 16) {
        const ReceivedMessage message{msg.channel, msg.seq, Bytes(msg.data, msg.data + msg.len)};
        DispatchUser(scope.ctx, peer, message);
        return;
      }
      for (const ReceivedMessage& message : ReceiveReliable(
               peer.reliable, peer.addr, *scope.ctx.sink, msg.channel, msg.seq, msg.data,
               msg.len)) {
        DispatchUser(scope.ctx, peer, message);
      }
      return;
    }
    default:
      KRV_LOG_LIMITED(kDetail, "msgType", SourceOf(peer), "msgType=%u ch=%u",
                      static_cast<unsigned>(msg.type), static_cast<unsigned>(msg.channel));
      return;
  }
}

void DispatchUser(ServerCtx& ctx, Peer& peer, const ReceivedMessage& message) {
  if (message.payload.empty()) return;
  std::string name;
  R reader;
  if (!DecodeRpcName(message.payload.data(), message.payload.size(), name, reader)) {
    KRV_LOG_LIMITED(kWarning, "RPC malformado", SourceOf(peer),
                    "RPC malformado client=%d ch=%u seq=%u", peer.client_id,
                    static_cast<unsigned>(message.channel), static_cast<unsigned>(message.seq));
    return;
  }
  KRV_LOG_LIMITED(kDetail, "RPC", SourceOf(peer), "RPC %s client=%d ch=%u seq=%u", name.c_str(),
                  peer.client_id, static_cast<unsigned>(message.channel),
                  static_cast<unsigned>(message.seq));
  Msg msg;
  msg.type = kMsgData;
  msg.channel = message.channel;
  msg.seq = message.seq;
  msg.data = message.payload.data();
  msg.len = static_cast<std::uint32_t>(message.payload.size());
  HandleRpc(ctx, peer, msg, name, reader);
}

}  // namespace krv
