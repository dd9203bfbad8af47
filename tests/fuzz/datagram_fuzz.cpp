// Fuzzes the datagram intake end to end inside one process: the splitter,
// the message handler with its system, acknowledgement and data branches,
// reliable ordering, RPC name decoding and every lobby handler behind
// HandleRpc, with the timers of the main loop's turn run in between, on a
// fresh ServerCtx per input and a clock of the fuzzer's own.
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
//   4     the timers of a turn run 50 ms later (rooms, retransmission)
//   5     the same 0.6 s later, so every pending message is due
//   6, 7  like 0
// Peer 0 starts established; the others start unknown, as any new address.
// The peer table forgets idle entries after 2 s and, with bit 5 of the timer
// switches set, holds two entries at most.
//
// Besides the sanitizers, each step checks the lobby's bookkeeping: every
// seat is mapped to the room holding it, no client holds two seats, no
// receive window holds more than it may, and the indexes of the peer table
// and of the queuing rooms agree with what they index.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "lobby/lobby.h"
#include "main/intake.h"
#include "protocol/protocol.h"

namespace krv {
namespace {

constexpr int kPeers = 3;
constexpr std::size_t kMaxHeldPerChannel = 64;

// Everything the server sends is encoded and then dropped here.
class DiscardSink final : public DatagramSink {
 public:
  void Send(const sockaddr_in&, const Bytes& datagram) override { bytes_ += datagram.size(); }

 private:
  std::size_t bytes_ = 0;
};

sockaddr_in PeerAddress(int index) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(50000 + index));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

struct Harness {
  DiscardSink sink;
  ServerCtx ctx;
  ServerIdentity server;
  // The fuzzer's clock: every step moves it on a little, the retransmission
  // service a little more.
  double clock = 1000;

  Harness() { ctx.sink = &sink; }

  void Intake(int peer_index, const std::uint8_t* data, std::size_t n) {
    clock += 0.001;
    IntakeDatagram(ctx, server, nullptr, PeerAddress(peer_index), data, n, clock);
  }

  Peer* Find(int peer_index) { return FindPeer(ctx.peers, PeerAddress(peer_index)); }

  void SendInOrderRpc(int peer_index, const std::uint8_t* payload, std::size_t n) {
    std::uint16_t seq = 1;
    if (Peer* peer = Find(peer_index)) {
      seq = ReceiveStateOf(peer->reliable, kReliableRpcChannel).expected;
    }
    const Bytes message =
        MakeDataMsg(kMsgData, kReliableRpcChannel, seq, Bytes(payload, payload + n));
    Intake(peer_index, message.data(), message.size());
  }

  void AcknowledgeAll(int peer_index) {
    Peer* peer = Find(peer_index);
    if (peer == nullptr || peer->reliable.pending.empty()) return;
    Bytes entries;
    for (const ReliableMessage& message : peer->reliable.pending) {
      entries.push_back(message.channel);
      AppendU16(entries, message.seq);
    }
    const Bytes ack = MakeDataMsg(kMsgAck, 0, 0, entries);
    Intake(peer_index, ack.data(), ack.size());
  }

  void Turn(double advance) {
    clock += advance;
    RunTurnTimers(ctx, clock);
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
      const auto listed = ctx.queuing_rooms.find(room.match_type);
      const bool is_listed = listed != ctx.queuing_rooms.end() && listed->second.count(room.id) != 0;
      fuzz::Check(is_listed == (room.phase == RoomPhase::Queue), "queuing index out of step");
    }
    std::size_t queuing = 0;
    for (const auto& [match_type, ids] : ctx.queuing_rooms) {
      fuzz::Check(!ids.empty(), "empty entry in the queuing index");
      queuing += ids.size();
    }
    std::size_t in_queue = 0;
    for (const Room& room : ctx.rooms) in_queue += room.phase == RoomPhase::Queue ? 1 : 0;
    fuzz::Check(queuing == in_queue, "queuing index lists a room that is gone");
    std::size_t with_client = 0;
    std::size_t held_by_all = 0;
    for (const auto& [key, peer] : ctx.peers.by_key) {
      fuzz::Check(peer.reliable.pending.size() <= kMaxPendingPerPeer, "send queue overfull");
      for (std::size_t i = 1; i < peer.reliable.pending.size(); ++i) {
        const std::uint16_t front = peer.reliable.pending.front().seq;
        fuzz::Check(static_cast<std::uint16_t>(peer.reliable.pending[i - 1].seq - front) <
                        static_cast<std::uint16_t>(peer.reliable.pending[i].seq - front),
                    "send queue out of sequence order");
      }
      held_by_all += peer.reliable.held_bytes;
      fuzz::Check(*PeerKeyOf(peer) == key, "a peer lost its key");
      if (peer.client_id >= 0) ++with_client;
      std::size_t held = 0;
      std::array<std::size_t, kReliableChannels> held_on{};
      if (peer.reliable.held != nullptr) {
        fuzz::Check(!peer.reliable.held->empty(), "an empty map of held messages kept");
        for (const auto& [key, message] : *peer.reliable.held) {
          held += message.payload.size();
          const std::size_t window = (key >> 16) - kFirstReliableChannel;
          fuzz::Check(window < kReliableChannels && message.channel == key >> 16,
                      "a message held under another channel");
          if (window < kReliableChannels) ++held_on[window];
        }
      }
      for (std::size_t count : held_on) {
        fuzz::Check(count <= kMaxHeldPerChannel, "receive window overfull");
      }
      fuzz::Check(held == peer.reliable.held_bytes, "held bytes miscounted");
    }
    std::size_t indexed = 0;
    for (const auto& [client_id, holders] : ctx.peers.by_client) {
      for (const Peer* peer : holders) {
        fuzz::Check(peer->client_id == client_id, "client index out of step");
      }
      indexed += holders.size();
    }
    fuzz::Check(indexed == with_client, "client index misses a peer");
    fuzz::Check(held_by_all == ctx.peers.held.bytes, "shared held bytes miscounted");
    fuzz::Check(ctx.overflowed_peers.empty(), "an overflowed peer was not dropped");
    fuzz::Check(ctx.peers.by_address.count() == ctx.peers.by_key.size(),
                "address index out of step");
  }
};

}  // namespace
}  // namespace krv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  if (size < 3) return 0;
  Harness h;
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
  // Small enough that the fuzzer meets a full table and idle removal.
  h.ctx.peers.capacity = (timers >> 5) & 1 ? 2 : kPeers;
  h.ctx.peers.idle_seconds = 2;
  for (std::size_t i = 0; i < h.server.identity.size(); ++i) {
    h.server.identity[i] = static_cast<std::uint8_t>(i * 7);
  }
  if (Peer* peer = FindOrAddPeer(h.ctx.peers, PeerAddress(0), h.clock)) {
    SetPeerEstablished(h.ctx.peers, *peer, true);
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
      case 4: h.Turn(0.05); break;
      case 5: h.Turn(0.6); break;
      default: h.Intake(peer, bytes, len); break;
    }
    h.CheckBookkeeping();
  }
  return 0;
}
