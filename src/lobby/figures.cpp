// The lobby's gauges for the metrics route. The peer counts are kept by the
// peer table as it changes (its entries change their session through two
// functions) and published as they stand. The rooms by phase and the seats
// held for rejoin are counted by a walk over the rooms, at most once a
// second: a room's phase and a seat's connection are plain fields set in
// many places of the lobby, and seats and rooms go in several more, so a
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
  static_assert(kDisplacedReasonCount == kDisplacementReasons);
  for (std::size_t reason = 0; reason < kDisplacedReasonCount; ++reason) {
    Set(metrics.peer_table_displaced[reason], ctx.peers.displaced[reason]);
  }
  if (ctx.rooms_counted_at != 0 && now - ctx.rooms_counted_at < kRoomCountIntervalSeconds) {
    return;
  }
  ctx.rooms_counted_at = now;
  std::array<std::uint64_t, kRoomPhaseCount> by_phase{};
  std::uint64_t rejoin_seats = 0;
  for (const Room& room : ctx.rooms) {
    const auto phase = static_cast<std::size_t>(room.phase);
    if (phase < kRoomPhaseCount) ++by_phase[phase];
    for (const RoomClient& seat : room.clients) {
      if (!seat.connected) ++rejoin_seats;
    }
  }
  for (std::size_t phase = 0; phase < kRoomPhaseCount; ++phase) {
    Set(metrics.rooms_by_phase[phase], by_phase[phase]);
  }
  Set(metrics.rejoin_seats, rejoin_seats);
}

}  // namespace krv
