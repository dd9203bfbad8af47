// Leaving a room, dropping out of it and coming back. A player who drops
// after the queue phase keeps the seat, choices and readiness for the grace
// period; the others are told at the drop ("RemovePlayer") and again at the
// return ("AddPlayer"), and the returning player is sent the room as it
// stands in its phase. A seat whose grace runs out is removed silently.
#include <algorithm>
#include <limits>

#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

// How often a seat's return is shown as the room's own traffic. A game that
// drops and restarts takes longer than this to come back; a forger cycling
// its session faster gets the room as an answer in between.
constexpr double kReturnShownInterval = 10.0;

// Sends to the established peer of every seat but the one of `except_id`,
// in seat order.
void SendRpcToOtherRoomClients(ServerCtx& ctx, const Room& room, const SendReason& why,
                               std::int32_t except_id, std::string_view name, const Bytes& args) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == except_id || seat.client_id == -1) continue;
    if (Peer* peer = FindEstablishedPeer(ctx, seat.client_id)) {
      SendRpc(ctx, *peer, why, name, args);
    }
  }
}

// "EnterRoom", the seats and the player's own loadout: how a returning
// player is shown a room that has not started its match.
void SendRoomEntry(ServerCtx& ctx, const SendReason& why, const Room& room,
                   const RoomClient& seat, Peer& peer) {
  SendRpc(ctx, peer, why, "EnterRoom",
          MakeEnterRoomArgs(seat.client_id, room.match_type, room.room_kind));
  SendRoomSnapshotToPeer(ctx, why, room, peer, seat.client_id);
  SendRpc(ctx, peer, why, "ATPR", MakeSeatATPRArgs(room, seat, true));
}

}  // namespace

void DisconnectClientFromRoom(ServerCtx& ctx, std::int32_t client_id, double now) {
  DisconnectClientFromRoom(ctx, ServerTraffic(), client_id, now);
}

void RemoveClientFromRoom(ServerCtx& ctx, std::int32_t client_id) {
  RemoveClientFromRoom(ctx, ServerTraffic(), client_id);
}

void ResumeClientInRoom(ServerCtx& ctx, std::int32_t client_id, double now) {
  ResumeClientInRoom(ctx, ServerTraffic(), client_id, now);
}

void DisconnectClientFromRoom(ServerCtx& ctx, const SendReason& why, std::int32_t client_id,
                              double now) {
  const auto [room, seat] = FindClientSeat(ctx, client_id);
  if (seat == nullptr || !seat->connected) return;
  seat->connected = false;
  seat->disconnected_at = now;
  MarkRoomDue(ctx, *room);
  if (room->phase == RoomPhase::Queue) {
    RemoveClientFromRoom(ctx, why, client_id);
    return;
  }
  SendRpcToOtherRoomClients(ctx, *room, why, client_id, "RemovePlayer", MakeInt32Args(client_id));
  KRV_LOG_LIMITED(kEvent, "cliente desconectado da sala", "",
                  "cliente %d desconectado da sala %d (fase=%d, grace=%.1fs)", client_id, room->id,
                  static_cast<int>(room->phase), ctx.rejoin_grace);
}

void RemoveClientFromRoom(ServerCtx& ctx, const SendReason& why, std::int32_t client_id) {
  ForgetExistingMatchOffer(ctx, client_id);
  const auto mapped = ctx.client_room.find(client_id);
  if (mapped == ctx.client_room.end()) return;
  const std::int32_t room_id = mapped->second;
  std::int64_t user_id = 0;
  const std::ptrdiff_t index = RoomIndex(ctx, room_id);
  if (index >= 0) {
    Room& room = ctx.rooms[static_cast<std::size_t>(index)];
    if (room.clients.empty()) {
      EraseRoomAt(ctx, static_cast<std::size_t>(index));
    } else {
      if (const RoomClient* seat = FindSeat(room, client_id)) user_id = seat->user_id;
      std::erase_if(room.clients,
                    [client_id](const RoomClient& seat) { return seat.client_id == client_id; });
      if (room.phase != RoomPhase::Queue) {
        SendRpcToRoomClients(ctx, room, why, "RemovePlayer", MakeInt32Args(client_id));
      }
      if (room.clients.empty()) {
        EraseRoomAt(ctx, static_cast<std::size_t>(index));
      } else {
        // Without the seat, the others may all be ready now.
        MarkRoomDue(ctx, room);
        if (room.phase == RoomPhase::Selection && !room.match_started) {
          AddBotToRoom(ctx, room);
          // Announced even when no bot could be added: the players then get
          // the room's last bot once more.
          if (!room.bots.empty()) {
            SendRpcToRoomClients(ctx, room, why, "AddPlayer",
                                 MakeBotAddPlayerArgs(room.bots.back()));
          }
        }
      }
    }
  }
  ctx.client_room.erase(client_id);
  ctx.user_client.erase(user_id);
  KRV_LOG_LIMITED(kEvent, "cliente removido da sala", "", "cliente %d removido da sala %d",
                  client_id, room_id);
}

void ResumeClientInRoom(ServerCtx& ctx, const SendReason& asked, std::int32_t client_id,
                        double now) {
  const auto [room, seat] = FindClientSeat(ctx, client_id);
  if (seat == nullptr) return;
  ForgetExistingMatchOffer(ctx, client_id);
  // A seat already connected is being asked for the room again by the
  // session that holds it: that is an answer. A player coming back after a
  // drop is shown the room as the room's event, but only once in a while:
  // a forger that drops and comes back over and over gets it again as an
  // answer, within what it sent.
  SendReason why = asked;
  if (!seat->connected &&
      (seat->returned_at == 0 || now - seat->returned_at >= kReturnShownInterval)) {
    why = BeginSeatEvent(ctx, asked, client_id);
    seat->returned_at = now;
  }
  seat->connected = true;
  seat->disconnected_at = 0;
  Peer* peer = FindEstablishedPeer(ctx, client_id);
  if (peer == nullptr) return;
  if (room->phase == RoomPhase::Queue) {
    SendRpc(ctx, *peer, why, "AddToQueue", MakeInt32Args(room->match_type));
    SendQueueUpdate(ctx, why, *room, now);
  } else {
    SendRpcToOtherRoomClients(ctx, *room, why, client_id, "AddPlayer",
                              MakeAddPlayerArgs(*seat, "player"));
    switch (room->phase) {
      case RoomPhase::Selection:
        SendRoomEntry(ctx, why, *room, *seat, *peer);
        SendRpc(ctx, *peer, why, "FullRoomTimer",
                MakeTimerArgs(SecondsLeft(room->selection_deadline, now)));
        break;
      case RoomPhase::Launch:
        SendRoomEntry(ctx, why, *room, *seat, *peer);
        SendRpc(ctx, *peer, why, "ImminentTimer", MakeTimerArgs(SecondsLeft(room->launch_at, now)));
        break;
      case RoomPhase::Match:
        SendRpc(ctx, *peer, why, "LocalPlayer", MakeInt32Args(client_id));
        SendRoomSnapshotToPeer(ctx, why, *room, *peer, client_id);
        SendMatchBegin(ctx, why, *room, *peer);
        break;
      case RoomPhase::Queue: break;
    }
  }
  KRV_LOG_LIMITED(kEvent, "cliente retomou a sala", "", "cliente %d retomou a sala %d (fase=%d)",
                  client_id, room->id, static_cast<int>(room->phase));
}

void HandleClientRejoin(ServerCtx& ctx, Peer& peer, R& reader) {
  const SendReason why = ByRpcOf(peer);
  const bool accept = std::get<0>(ReadArgs<rpc::to_server::kClientRejoin>(reader)) != 0;
  const std::int32_t c = peer.client_id;
  if (reader.failed || c < 0) return;
  const bool offered = ctx.existing_match_offers.erase(c) > 0;
  std::int32_t match_type = 0;
  bool asked_type = false;
  if (const auto it = ctx.existing_match_types.find(c); it != ctx.existing_match_types.end()) {
    match_type = it->second;
    asked_type = true;
    ctx.existing_match_types.erase(it);
  }
  const Room* room = FindRoomByClient(ctx, c);
  if (accept) {
    if (offered && room != nullptr && room->phase != RoomPhase::Queue) {
      ResumeClientInRoom(ctx, why, c, ctx.now);
    } else {
      SendRpc(ctx, peer, why, "RejoinFail", {});
      HandleQueueRequest(ctx, peer, why, match_type, ctx.now);
    }
    return;
  }
  if (room == nullptr) {
    HandleQueueRequest(ctx, peer, why, match_type, ctx.now);
    return;
  }
  if (room->phase == RoomPhase::Match) {
    RemoveClientFromRoom(ctx, why, c);  // may erase the room
    // The peer keeps its client id, so its uid keeps pointing at it.
    ctx.user_client[peer.user_id] = c;
  }
  if (asked_type) HandleQueueRequest(ctx, peer, why, match_type, ctx.now);
}

double GraceStepDueAt(const ServerCtx& ctx, const Room& room) {
  double due = std::numeric_limits<double>::infinity();
  for (const RoomClient& seat : room.clients) {
    if (!seat.connected) due = std::min(due, seat.disconnected_at + ctx.rejoin_grace);
  }
  return due;
}

void GraceStep(ServerCtx& ctx, Room& room, double now) {
  const SendReason why = ServerTraffic();
  std::size_t index = 0;
  while (index < room.clients.size()) {
    const RoomClient& seat = room.clients[index];
    if (seat.connected || now - seat.disconnected_at < ctx.rejoin_grace) {
      ++index;
      continue;
    }
    const std::int32_t expired = seat.client_id;
    const std::int64_t user_id = seat.user_id;
    // The bot is asked for while the expiring seat still counts, so a room
    // at its match size gets none.
    if (room.phase == RoomPhase::Selection || room.phase == RoomPhase::Launch) {
      const std::size_t bots_before = room.bots.size();
      AddBotToRoom(ctx, room);
      if (room.bots.size() > bots_before) {
        const BotInfo& bot = room.bots.back();
        SendRpcToOtherRoomClients(ctx, room, why, expired, "AddPlayer", MakeBotAddPlayerArgs(bot));
        KRV_LOG_LIMITED(kEvent, "vaga substituída por bot", "",
                        "vaga do cliente %d substituída por bot %d", expired, bot.bot_id);
      }
    }
    ctx.client_room.erase(expired);
    ForgetExistingMatchOffer(ctx, expired);
    ctx.user_client.erase(user_id);
    room.clients.erase(room.clients.begin() + static_cast<std::ptrdiff_t>(index));
    KRV_LOG_LIMITED(kEvent, "expirou rejoin", "", "expirou rejoin do cliente %d na sala %d",
                    expired, room.id);
  }
}

}  // namespace krv
