// Fuzzes the datagram intake end to end inside one process: the splitter,
// the message handler with its system, acknowledgement and data branches,
// reliable ordering, RPC name decoding and every lobby handler behind
// HandleRpc, with the lobby's timers and the retransmission service run in
// between, on a fresh ServerCtx per input.
//
// Input layout: three settings bytes (match size, bots, timer switches),
// then records of an op byte, a length byte and that many bytes. The op's
// low two bits pick one of three peers (3 is peer 0 again); the next three
// bits pick what happens:
//   0, 1  the bytes arrive as one datagram from the peer
//   2     the bytes are an RPC payload, sent as the peer's next in-order
//         reliable message on channel 17 (so the lobby sees it without the
//         fuzzer having to guess sequence numbers)
//   3     the peer acknowledges everything it has pending
//   4     the lobby's periodic pass runs
//   5     the retransmission service runs 0.6 s later than its last run
//   6, 7  like 0
// Peer 0 starts established; the others start unknown, as any new address.
//
// Besides the sanitizers, each step checks the lobby's bookkeeping: every
// seat is mapped to the room holding it, no client holds two seats, and no
// receive window holds more than it may.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lobby/lobby.h"
#include "main/message_handler.h"
#include "main/server.h"
#include "main/server_ctx.h"
#include "protocol/protocol.h"

namespace krv {
namespace {

constexpr int kPeers = 3;
constexpr std::size_t kMaxHeldPerChannel = 64;

// The server's socket and one sink socket per fake peer address, so that
// everything the server sends goes somewhere real on loopback (and is
// dropped there once the sink's buffer is full).
struct Sockets {
  int server = -1;
  sockaddr_in peer_addr[kPeers]{};
};

int BoundLoopbackSocket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "socket");
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::Check(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t len = sizeof addr;
  fuzz::Check(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  return fd;
}

const Sockets& TheSockets() {
  static const Sockets sockets = [] {
    Sockets s;
    sockaddr_in server_addr{};
    s.server = BoundLoopbackSocket(server_addr);
    for (sockaddr_in& addr : s.peer_addr) {
      const int sink = BoundLoopbackSocket(addr);
      const int small = 4096;
      (void)::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // The sink stays open for the whole run: it only has to exist.
    }
    return s;
  }();
  return sockets;
}

struct Harness {
  ServerCtx ctx;
  std::array<std::uint8_t, 16> server_identity{};
  double service_clock = 0;

  // What the main loop does with one received datagram: find or add the
  // peer, rate-limit, split, handle each message, then erase the peers that
  // disconnected.
  void Intake(int peer_index, const std::uint8_t* data, std::size_t n) {
    const sockaddr_in& from = TheSockets().peer_addr[peer_index];
    const std::string key = PeerKey(from);
    Peer& peer = ctx.peers[key];
    peer.addr = from;
    if (!RateLimitAccept(peer, NowSecs())) return;
    std::vector<std::string> removals;
    DatagramScope scope{ctx, peer, key, server_identity, 1, removals};
    SplitDatagram(data, n, [&](const Msg& msg) { HandleMessage(scope, msg); });
    for (const std::string& gone : removals) ctx.peers.erase(gone);
  }

  Peer* Find(int peer_index) {
    const auto it = ctx.peers.find(PeerKey(TheSockets().peer_addr[peer_index]));
    return it == ctx.peers.end() ? nullptr : &it->second;
  }

  void SendInOrderRpc(int peer_index, const std::uint8_t* payload, std::size_t n) {
    std::uint16_t seq = 1;
    if (Peer* peer = Find(peer_index)) {
      const auto state = peer->receive_states.find(kReliableRpcChannel);
      if (state != peer->receive_states.end()) seq = state->second.expected;
    }
    const Bytes message =
        MakeDataMsg(kMsgData, kReliableRpcChannel, seq, Bytes(payload, payload + n));
    Intake(peer_index, message.data(), message.size());
  }

  void AcknowledgeAll(int peer_index) {
    Peer* peer = Find(peer_index);
    if (peer == nullptr || peer->pending.empty()) return;
    Bytes entries;
    for (const ReliableMessage& message : peer->pending) {
      entries.push_back(message.channel);
      AppendU16(entries, message.seq);
    }
    const Bytes ack = MakeDataMsg(kMsgAck, 0, 0, entries);
    Intake(peer_index, ack.data(), ack.size());
  }

  // The main loop's reliable service: drop every peer that timed out, the
  // walk starting over after each drop.
  void ServiceAll() {
    service_clock = std::max(service_clock, NowSecs()) + 0.6;
    bool restart = true;
    while (restart) {
      restart = false;
      for (auto it = ctx.peers.begin(); it != ctx.peers.end(); ++it) {
        if (ServiceReliable(ctx.sock, it->second, service_clock)) continue;
        Bytes body;
        AppendString(body, "Reliable message timeout");
        SendSystemTo(ctx.sock, it->second, kSysDisconnect, body);
        RemovePeerSession(ctx, it->second);
        ctx.peers.erase(it);
        restart = true;
        break;
      }
    }
  }

  void CheckBookkeeping() const {
    std::map<std::int32_t, std::int32_t> seated;  // client id -> room id
    for (const Room& room : ctx.rooms) {
      for (const RoomClient& seat : room.clients) {
        fuzz::Check(seated.emplace(seat.client_id, room.id).second,
                    "a client holds two seats");
        const auto mapped = ctx.client_room.find(seat.client_id);
        fuzz::Check(mapped != ctx.client_room.end() && mapped->second == room.id,
                    "a seat's client is not mapped to its room");
      }
      fuzz::Check(room.match_started == (room.phase == RoomPhase::Match),
                  "match_started out of step with the phase");
    }
    for (const auto& [key, peer] : ctx.peers) {
      for (const auto& [channel, state] : peer.receive_states) {
        fuzz::Check(state.held.size() <= kMaxHeldPerChannel, "receive window overfull");
      }
    }
  }
};

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  if (size < 3) return 0;
  Harness h;
  h.ctx.sock = TheSockets().server;
  h.ctx.match_size = 1 + data[0] % 10;
  h.ctx.max_bots = data[1] % 10;
  const std::uint8_t timers = data[2];
  // Each timer is either all but immediate or far away.
  const auto pick = [timers](int bit, double far) { return (timers >> bit) & 1 ? 1e-6 : far; };
  h.ctx.bot_fill_interval = pick(0, 30);
  h.ctx.selection_timeout = pick(1, 30);
  h.ctx.launch_delay = (timers >> 2) & 1 ? 0 : 30;
  h.ctx.rejoin_grace = pick(3, 900);
  h.ctx.offline_bots = (timers >> 4) & 1;
  for (std::size_t i = 0; i < h.server_identity.size(); ++i) {
    h.server_identity[i] = static_cast<std::uint8_t>(i * 7);
  }
  {
    const sockaddr_in& first = TheSockets().peer_addr[0];
    Peer& peer = h.ctx.peers[PeerKey(first)];
    peer.addr = first;
    peer.established = true;
  }

  std::size_t pos = 3;
  while (pos + 2 <= size) {
    const std::uint8_t op = data[pos];
    const std::size_t len = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    const std::uint8_t* bytes = data + pos + 2;
    pos += 2 + len;
    const int peer = (op & 3) % kPeers;
    switch ((op >> 2) & 7) {
      case 2: h.SendInOrderRpc(peer, bytes, len); break;
      case 3: h.AcknowledgeAll(peer); break;
      case 4: UpdateRooms(h.ctx, NowSecs()); break;
      case 5: h.ServiceAll(); break;
      default: h.Intake(peer, bytes, len); break;
    }
    h.CheckBookkeeping();
  }
  return 0;
}
