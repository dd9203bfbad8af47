// The lobby's gauges for the metrics route. The peer counts, and the
// tallies of what the peer table and the transport's shared receive budget
// turned away, are kept where they change and published as they stand. The
// rooms by phase, the players queuing by match type and the seats held for
// rejoin are counted by a walk over the rooms, at most once a second: a
// room's phase and a seat's connection are plain fields set in many places
// of the lobby, and seats and rooms go in several more, so a
// count kept beside each of them would drift with the next change there,
// while the walk costs one pass over the rooms and their seats (at most
// the match size each) per second, whatever the traffic.
#include <array>
#include <cstdint>

#include "lobby/internal.h"

namespace krv {

namespace {

constexpr double kRoomCountIntervalSeconds = 1.0;

}  // namespace

void PublishLobbyFigures(ServerCtx& ctx, double now) {
  LobbyMetrics& metrics = ctx.metrics;
  Set(metrics.peers, PeerCount(ctx.peers));
  Set(metrics.established_peers, ctx.peers.established_count);
  Set(metrics.logged_in_clients, ctx.peers.client_id_count);
  Set(metrics.peer_table_events, PeerTableEvent::kNewAddressIgnored,
      ctx.peers.new_addresses_ignored);
  Set(metrics.peer_table_events, PeerTableEvent::kIdleRemoved, ctx.peers.idle_removed);
  const auto displaced = [&ctx](Displacement why) {
    return ctx.peers.displaced[static_cast<std::size_t>(why)];
  };
  Set(metrics.peer_table_events, PeerTableEvent::kDisplacedAddressCap,
      displaced(Displacement::kAddressCap));
  Set(metrics.peer_table_events, PeerTableEvent::kDisplacedSubnetCap,
      displaced(Displacement::kSubnetCap));
  Set(metrics.peer_table_events, PeerTableEvent::kDisplacedTableFull,
      displaced(Displacement::kTableFull));
  Set(metrics.peer_table_events, PeerTableEvent::kDisplacedSilentLogin,
      displaced(Displacement::kSilentLogin));
  Set(metrics.peer_table_events, PeerTableEvent::kDisplacedLoginShare,
      displaced(Displacement::kLoginShare));
  Set(metrics.rpcs_ignored, RpcIgnoredReason::kHeldBytesPerPeer, ctx.peers.held.refused_peer_share);
  Set(metrics.rpcs_ignored, RpcIgnoredReason::kHeldBytesAllPeers, ctx.peers.held.refused_all_peers);
  if (ctx.rooms_counted_at != 0 && now - ctx.rooms_counted_at < kRoomCountIntervalSeconds) {
    return;
  }
  ctx.rooms_counted_at = now;
  std::array<std::uint64_t, kRoomPhaseCount> by_phase{};
  std::array<std::uint64_t, kCountedMatchTypes + 1> queuing{};
  std::uint64_t rejoin_seats = 0;
  for (const Room& room : ctx.rooms) {
    const auto phase = static_cast<std::size_t>(room.phase);
    if (phase < kRoomPhaseCount) ++by_phase[phase];
    const bool queuing_room = room.phase == RoomPhase::Queue;
    const std::size_t type = room.match_type >= 0 && static_cast<std::size_t>(room.match_type) <
                                                         kCountedMatchTypes
                                 ? static_cast<std::size_t>(room.match_type)
                                 : kCountedMatchTypes;
    for (const RoomClient& seat : room.clients) {
      if (!seat.connected) {
        ++rejoin_seats;
      } else if (queuing_room) {
        ++queuing[type];
      }
    }
  }
  for (std::size_t phase = 0; phase < kRoomPhaseCount; ++phase) {
    Set(metrics.rooms_by_phase[phase], by_phase[phase]);
  }
  for (std::size_t type = 0; type <= kCountedMatchTypes; ++type) {
    Set(metrics.queuing_by_match_type[type], queuing[type]);
  }
  Set(metrics.rejoin_seats, rejoin_seats);
}

}  // namespace krv
