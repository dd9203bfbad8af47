// The matchmaking queue: queue requests that seat a client in a queuing room
// of its match type (or bring a seated client back), bots topping a queuing
// room up one per fill interval, and the "UpdateQueue" fill reports that go
// out at least once a second and after every bot.
#include <algorithm>
#include <limits>

#include "admission/peer_source.h"
#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

// A room of the same match type still queuing takes up to this many humans.
constexpr std::size_t kMaxClientsToJoinQueuingRoom = 9;
constexpr double kQueueUpdatePeriod = 1.0;

bool AtMatchSize(const ServerCtx& ctx, const Room& room) {
  return ctx.match_size >= 0 && Participants(room) >= static_cast<std::size_t>(ctx.match_size);
}

// Serves a queue request from a client that already holds a seat.
void HandleSeatedRequest(ServerCtx& ctx, Peer& peer, const SendReason& why, Room& room,
                         const RoomClient& seat, std::int32_t match_type, double now) {
  const std::int32_t c = seat.client_id;
  switch (room.phase) {
    case RoomPhase::Match:
      ctx.existing_match_offers.insert(c);
      ctx.existing_match_types[c] = match_type;
      SendRpc(ctx, peer, why, "ExistingMatch", {});
      KRV_LOG_LIMITED(kEvent, "ExistingMatch enviado", SourceOf(peer),
                      "ExistingMatch enviado: clientId=%d roomId=%d", c, room.id);
      return;
    case RoomPhase::Selection:
    case RoomPhase::Launch:
      ResumeClientInRoom(ctx, why, c, now);
      return;
    case RoomPhase::Queue: {
      // Resuming may touch the room; keep what the log line needs.
      const std::int32_t room_id = room.id;
      const auto phase = static_cast<std::int32_t>(room.phase);
      if (seat.connected) {
        SendQueueUpdate(ctx, why, room, now);
      } else {
        ResumeClientInRoom(ctx, why, c, now);
      }
      KRV_LOG_LIMITED(kDetail, "JPR repetido", SourceOf(peer),
                      "JPR repetido: clientId=%d roomId=%d phase=%d", c, room_id, phase);
      return;
    }
  }
}

// The first queuing room of the match type with space, or a new one; null
// only when every room id has been handed out.
Room* QueuingRoomFor(ServerCtx& ctx, std::int32_t match_type, double now) {
  // The queuing rooms of the match type, by ascending id: in creation order.
  if (const auto listed = ctx.queuing_rooms.find(match_type); listed != ctx.queuing_rooms.end()) {
    for (const std::int32_t id : listed->second) {
      const std::ptrdiff_t index = RoomIndex(ctx, id);
      if (index < 0) continue;
      Room& room = ctx.rooms[static_cast<std::size_t>(index)];
      if (room.phase == RoomPhase::Queue && room.clients.size() <= kMaxClientsToJoinQueuingRoom) {
        return &room;
      }
    }
  }
  Room room;
  if (!TakeId(ctx.next_room_id, room.id)) return nullptr;
  room.match_type = match_type;
  room.created_at = now;
  room.phase_since = now;
  room.last_queue_update = now;
  room.next_bot_fill_at = now + ctx.bot_fill_interval;
  ctx.rooms.push_back(std::move(room));
  ListQueuingRoom(ctx, ctx.rooms.back());
  MarkRoomDue(ctx, ctx.rooms.back());
  return &ctx.rooms.back();
}

// "ATPR" with the seat's loadout and the flag cleared: the client's answer
// to leaving its queue or room.
void SendLeaveAtpr(ServerCtx& ctx, Peer& peer, const SendReason& why, const Room& room,
                   const RoomClient& seat) {
  SendRpc(ctx, peer, why, "ATPR", MakeSeatATPRArgs(room, seat, false));
}

}  // namespace

void HandleQueueRequest(ServerCtx& ctx, Peer& peer, std::int32_t match_type, double now) {
  HandleQueueRequest(ctx, peer, ServerTraffic(), match_type, now);
}

void HandleQueueRequest(ServerCtx& ctx, Peer& peer, const SendReason& why,
                        std::int32_t match_type, double now) {
  const std::int32_t c = peer.client_id;
  if (c < 0) return;
  if (const auto [room, seat] = FindClientSeat(ctx, c); seat != nullptr) {
    HandleSeatedRequest(ctx, peer, why, *room, *seat, match_type, now);
    return;
  }
  ForgetExistingMatchOffer(ctx, c);

  Room* found = QueuingRoomFor(ctx, match_type, now);
  if (found == nullptr) return;
  Room& room = *found;
  RoomClient seat;
  seat.client_id = c;
  seat.user_id = peer.user_id;
  seat.team = BalancedTeam(room);
  seat.connected = true;
  room.clients.push_back(std::move(seat));
  ctx.client_room[c] = room.id;
  MarkRoomDue(ctx, room);
  // Leaving a room forgets the uid's client id while the peer keeps it; a
  // client seated again without a new login must still be found by its uid
  // when it comes back after a drop.
  ctx.user_client.try_emplace(peer.user_id, c);

  SendRpc(ctx, peer, why, "AddToQueue", MakeInt32Args(match_type));
  SendQueueUpdate(ctx, why, room, now);
  KRV_LOG_LIMITED(kDetail, "JPR entrou na fila", SourceOf(peer),
                  "JPR entrou na fila: roomId=%d clientId=%d matchType=%d "
                  "participants=%zu/%d",
                  room.id, c, match_type, Participants(room), ctx.match_size);
  if (AtMatchSize(ctx, room)) BeginSelection(ctx, why, room, now);
}

void AddBotToRoom(ServerCtx& ctx, Room& room) {
  if (AtMatchSize(ctx, room)) return;
  if (ctx.max_bots < 0 || room.bots.size() >= static_cast<std::size_t>(ctx.max_bots)) return;
  const std::size_t n = room.bots.size();
  BotInfo bot;
  if (!TakeFreeId(ctx, ctx.next_bot_id, kFirstBotId, bot.bot_id)) return;
  bot.team = BalancedTeam(room);
  bot.name = "Bot " + std::to_string(n + 1);
  bot.ship = static_cast<std::int32_t>(n % 5) + 1;
  bot.weapon = static_cast<std::int32_t>(n % 3) + 1;
  bot.avatar = static_cast<std::int32_t>(n % 4) + 1;
  bot.skin = 0;
  bot.weapon_skin = 0;
  bot.avatar_skin = 0;
  ctx.bot_ids.insert(bot.bot_id);
  room.bots.push_back(std::move(bot));
  const BotInfo& added = room.bots.back();
  KRV_LOG_LIMITED(kDetail, "bot entrou na fila", "",
                  "bot entrou na fila: roomId=%d botId=%d team=%d participants=%zu/%d", room.id,
                  added.bot_id, added.team, Participants(room), ctx.match_size);
}

void SendQueueUpdate(ServerCtx& ctx, Room& room, double now) {
  SendQueueUpdate(ctx, ServerTraffic(), room, now);
}

void SendQueueUpdate(ServerCtx& ctx, const SendReason& why, Room& room, double now) {
  const auto participants = static_cast<std::int32_t>(Participants(room));
  for (std::size_t i = 0; i < room.clients.size(); ++i) {
    Peer* peer = FindEstablishedPeer(ctx, room.clients[i].client_id);
    if (peer == nullptr) continue;
    SendRpc(ctx, *peer, why, "UpdateQueue",
            MakeUpdateQueueArgs(participants, ctx.match_size, static_cast<std::int32_t>(i + 1),
                                static_cast<float>(now - room.created_at)));
  }
  room.last_queue_update = now;
}

void QueueStep(ServerCtx& ctx, Room& room, double now) {
  const SendReason why = ServerTraffic();
  bool updated = false;
  if (now >= room.next_bot_fill_at) {
    const std::size_t before = Participants(room);
    AddBotToRoom(ctx, room);
    room.next_bot_fill_at = now + ctx.bot_fill_interval;
    if (Participants(room) != before) {
      SendQueueUpdate(ctx, why, room, now);
      updated = true;
    }
  }
  if (!updated && now - room.last_queue_update >= kQueueUpdatePeriod) {
    SendQueueUpdate(ctx, why, room, now);
  }
  if (AtMatchSize(ctx, room)) BeginSelection(ctx, why, room, now);
}

double QueueStepDueAt(const ServerCtx& ctx, const Room& room) {
  if (AtMatchSize(ctx, room)) return -std::numeric_limits<double>::infinity();
  return std::min(room.next_bot_fill_at, room.last_queue_update + kQueueUpdatePeriod);
}

void HandleJpr(ServerCtx& ctx, Peer& peer, R& reader) {
  const auto [match_type] = ReadArgs<rpc::to_server::kQueueRequest>(reader);
  if (reader.failed || peer.client_id < 0) {
    KRV_LOG_LIMITED(kWarning, "JPR malformed", SourceOf(peer),
                    "JPR malformed ou sem login (peer %s)", SourceOf(peer));
    return;
  }
  HandleQueueRequest(ctx, peer, ByRpcOf(peer), match_type, ctx.now);
}

void HandleClientJoinQueue(ServerCtx& ctx, Peer& peer, R& reader) {
  const auto [match_type] = ReadArgs<rpc::to_server::kQueueRequest>(reader);
  if (reader.failed || peer.client_id < 0) return;
  HandleQueueRequest(ctx, peer, ByRpcOf(peer), match_type, ctx.now);
}

void HandleClientLeaveQueue(ServerCtx& ctx, Peer& peer) {
  const SendReason why = ByRpcOf(peer);
  const std::int32_t c = peer.client_id;
  if (c < 0) return;
  ForgetExistingMatchOffer(ctx, c);
  Room* room = FindRoomByClient(ctx, c);
  if (room == nullptr || room->phase == RoomPhase::Match) {
    KRV_LOG_LIMITED(kDetail, "ClientLeaveQueue", SourceOf(peer),
                    "ClientLeaveQueue: partida ativa preservada clientId=%d", c);
    return;
  }
  if (const RoomClient* seat = FindSeat(*room, c)) SendLeaveAtpr(ctx, peer, why, *room, *seat);
  RemoveClientFromRoom(ctx, why, c);
  KRV_LOG_LIMITED(kDetail, "ClientLeaveQueue", SourceOf(peer),
                  "ClientLeaveQueue: saída da fila/sala clientId=%d", c);
}

void HandleLpr(ServerCtx& ctx, Peer& peer) {
  const SendReason why = ByRpcOf(peer);
  const std::int32_t c = peer.client_id;
  if (c < 0) return;
  if (const auto [room, seat] = FindClientSeat(ctx, c); seat != nullptr) {
    SendLeaveAtpr(ctx, peer, why, *room, *seat);
  }
  RemoveClientFromRoom(ctx, why, c);
}

}  // namespace krv
