// The lobby's gauges for the metrics route. The peer counts are kept by the
// peer table as it changes and published as they stand. The rooms by phase
// and the seats held for rejoin are counted by a walk over the rooms, at
// most once a second: a room changes phase in four places and a seat's
// connection in six, and seats leave rooms in three more, so a count kept
// at each of them could drift with the next change to the lobby, while the
// walk costs one pass over rooms and seats per second (a room holds at most
// the match size of players), whatever the traffic.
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
  if (ctx.rooms_counted_at != 0 && now - ctx.rooms_counted_at < kRoomCountIntervalSeconds) {
    return;
  }
  ctx.rooms_counted_at = now;
  std::array<std::uint64_t, kRoomPhaseCount> by_phase{};
  std::uint64_t rejoin_seats = 0;
  for (const Room& room : ctx.rooms) {
    ++by_phase[static_cast<std::size_t>(room.phase)];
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
