#include "transport/transport.h"

#include <sys/socket.h>

#include "main/server_ctx.h"

namespace krv {

void SendDatagram(int sock, const Peer& peer, const Bytes& bytes) {
  (void)sendto(sock, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
}

bool ServiceReliable(int sock, Peer& peer, double now) {
  (void)sock;
  (void)peer;
  (void)now;
  return true;
}

bool HandleAck(Peer& peer, const std::uint8_t* data, std::size_t len) {
  (void)peer;
  (void)data;
  (void)len;
  return true;
}

std::vector<ReceivedMessage> AcceptReliableMessage(Peer& peer, std::uint8_t channel,
                                                   std::uint16_t seq,
                                                   const std::uint8_t* data,
                                                   std::size_t len) {
  (void)peer;
  ReceivedMessage message{channel, seq, Bytes(data, data + len)};
  return {std::move(message)};
}

void ResetTransport(Peer& peer) {
  peer.pending.clear();
  peer.receive_states.clear();
}

}  // namespace krv
