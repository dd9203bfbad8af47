// Outbound RPCs: one reliable data message on channel 17 per call, with its
// own sequence number and retransmission entry.
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "lobby/internal.h"

namespace krv {

void SendRpc(ServerCtx& ctx, Peer& peer, std::string_view name, const Bytes& args) {
  const Bytes payload = MakeRpc(name, args);
  const std::uint16_t seq = peer.next_send_seq;
  peer.next_send_seq = static_cast<std::uint16_t>(peer.next_send_seq + 1);
  ReliableMessage message;
  message.channel = kReliableRpcChannel;
  message.seq = seq;
  message.bytes = MakeDataMsg(kMsgData, kReliableRpcChannel, seq, payload);
  message.last_sent = NowSecs();
  message.attempts = 1;
  peer.pending.push_back(std::move(message));
  SendDatagram(ctx.sock, peer, peer.pending.back().bytes);
  std::fprintf(stderr, "[krvserv] -> RPC %.*s client=%d ch=%u seq=%u pending=%zu\n",
               static_cast<int>(name.size()), name.data(), peer.client_id,
               static_cast<unsigned>(kReliableRpcChannel), static_cast<unsigned>(seq),
               peer.pending.size());
}

void SendRpcToRoomClients(ServerCtx& ctx, const Room& room, std::string_view name,
                          const Bytes& args) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == -1) continue;
    if (Peer* peer = FindEstablishedPeer(ctx, seat.client_id)) SendRpc(ctx, *peer, name, args);
  }
}

}  // namespace krv
