// The launch phase and the match start: defaults for whatever a player left
// unchosen, everyone made ready, the "ImminentTimer" countdown, and at its
// end each player's loadout, the room's seats and the zone to connect to.
#include <limits>

#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

float TimerSeconds(double seconds) {
  // The timers are set from the command line, which takes any finite
  // duration; a float cannot hold every double.
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(seconds < kLargest ? seconds : kLargest);
}

float SecondsLeft(double until, double now) {
  const double left = until - now;
  return left > 0 ? TimerSeconds(left) : 0.0f;
}

void SendMatchBegin(ServerCtx& ctx, const SendReason& why, const Room& room, Peer& peer) {
  if (ctx.offline_bots) {
    SendRpc(ctx, peer, why, "BeginOfflineBotMatch", {});
  } else {
    SendRpc(ctx, peer, why, "BeginMatch",
            MakeBeginMatchArgs(room.zone_name, ctx.zone_host, ctx.zone_port, room.match_type));
  }
}

void BeginLaunch(ServerCtx& ctx, Room& room, double now, bool timed_out) {
  BeginLaunch(ctx, ServerTraffic(), room, now, timed_out);
}

void BeginLaunch(ServerCtx& ctx, const SendReason& why, Room& room, double now, bool timed_out) {
  if (room.phase != RoomPhase::Selection) return;
  const SendReason launched = BeginSeatEvent(ctx, why);
  // Disconnected seats get their defaults too; only established peers hear.
  for (RoomClient& seat : room.clients) {
    if (seat.ship < 0) {
      seat.ship = 1;
      SendRpcToRoomClients(ctx, room, launched, "SelectShip", MakeSelectionArgs(seat.client_id, 1));
    }
    if (seat.weapon < 0) {
      seat.weapon = 1;
      SendRpcToRoomClients(ctx, room, launched, "SelectWeapon", MakeSelectionArgs(seat.client_id, 1));
    }
    if (seat.avatar < 0) {
      seat.avatar = 0;
      SendRpcToRoomClients(ctx, room, launched, "SelectAvatar", MakeSelectionArgs(seat.client_id, 0));
    }
    if (seat.ops[0] < 0 || seat.ops[1] < 0) {
      seat.ops = {0, 1};
      SendRpcToRoomClients(ctx, room, launched, "SelectOps", MakeSelectionArrayArgs(seat.client_id, seat.ops));
    }
  }
  for (RoomClient& seat : room.clients) {
    if (seat.ready) continue;
    seat.ready = true;
    SendRpcToRoomClients(ctx, room, launched, "Ready", MakeReadyArgs(seat.client_id, true));
  }
  room.phase = RoomPhase::Launch;
  room.phase_since = now;
  room.launch_at = now + ctx.launch_delay;
  MarkRoomDue(ctx, room);
  SendRpcToRoomClients(ctx, room, launched, "ImminentTimer",
                       MakeTimerArgs(TimerSeconds(ctx.launch_delay)));
  KRV_LOG_LIMITED(kDetail, "lançamento iminente", "",
                  "lançamento iminente: roomId=%d motivo=%s delay=%.1fs", room.id,
                  timed_out ? "timeout" : "todos-ready", ctx.launch_delay);
}

double LaunchStepDueAt(const Room& room) {
  return room.match_started ? std::numeric_limits<double>::infinity() : room.launch_at;
}

void LaunchStep(ServerCtx& ctx, Room& room, double now) {
  if (now < room.launch_at || room.match_started) return;
  room.match_started = true;
  room.phase = RoomPhase::Match;
  room.phase_since = now;
  Bump(ctx.metrics.matches_begun);
  // The match start is the server's own traffic, on what is left of the
  // launch's allowance.
  const SendReason why = ServerTraffic();
  for (const RoomClient& seat : room.clients) {
    Peer* peer = FindEstablishedPeer(ctx, seat.client_id);
    if (peer == nullptr) continue;
    SendRpc(ctx, *peer, why, "ATPR", MakeSeatATPRArgs(room, seat, false));
    SendRoomSnapshotToPeer(ctx, why, room, *peer, seat.client_id);
    SendMatchBegin(ctx, why, room, *peer);
  }
  KRV_LOG_LIMITED(kEvent, "Partida iniciada", "",
                  "Partida iniciada: roomId=%d clients=%zu bots=%zu participants=%zu "
                  "mode=%s",
                  room.id, room.clients.size(), room.bots.size(), Participants(room),
                  ctx.offline_bots ? "offline-bots" : "zone");
}

}  // namespace krv
