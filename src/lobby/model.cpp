// Lookups over the lobby state: the room and seat of a client, the peer that
// stands for a client, team balance and readiness. None of them walks the
// peer table or the rooms.
#include <algorithm>
#include <limits>

#include "lobby/internal.h"

namespace krv {

// The map holds a room id and RoomIndex finds where that room stands now, so a client mapped to an
// id that is in no room gets null. The result points into ctx.rooms: look it up again after a room
// is added or erased.
Room* FindRoomByClient(ServerCtx& ctx, std::int32_t client_id) {
  const auto it = ctx.client_room.find(client_id);
  if (it == ctx.client_room.end()) return nullptr;
  const std::ptrdiff_t index = RoomIndex(ctx, it->second);
  return index < 0 ? nullptr : &ctx.rooms[static_cast<std::size_t>(index)];
}

RoomClient* FindSeat(Room& room, std::int32_t client_id) {
  for (RoomClient& seat : room.clients) {
    if (seat.client_id == client_id) return &seat;
  }
  return nullptr;
}

// Gives the empty result both without a room and without a seat in it, so a caller never receives
// a room alone.
ClientSeat FindClientSeat(ServerCtx& ctx, std::int32_t client_id) {
  Room* room = FindRoomByClient(ctx, client_id);
  if (room == nullptr) return {};
  RoomClient* seat = FindSeat(*room, client_id);
  if (seat == nullptr) return {};
  return {room, seat};
}

Peer* FindEstablishedPeer(ServerCtx& ctx, std::int32_t client_id) {
  return FindEstablishedPeer(ctx.peers, client_id);
}

std::size_t Participants(const Room& room) { return room.clients.size() + room.bots.size(); }

// A tie goes to team 0: an empty room gives 0, with one seat on team 0 the next gets 1, and at one
// each it is 0 again.
std::int32_t BalancedTeam(const Room& room) {
  std::size_t team0 = 0;
  std::size_t team1 = 0;
  for (const RoomClient& seat : room.clients) (seat.team == 0 ? team0 : team1)++;
  for (const BotInfo& bot : room.bots) (bot.team == 0 ? team0 : team1)++;
  return team0 > team1 ? 1 : 0;
}

bool AllClientsReady(const Room& room) {
  // Without this an empty room would pass the loop and count as ready.
  if (room.clients.empty()) return false;
  for (const RoomClient& seat : room.clients) {
    if (!seat.ready) return false;
  }
  return true;
}

std::ptrdiff_t RoomIndex(const ServerCtx& ctx, std::int32_t room_id) {
  // Rooms are created with ascending ids and erased in place, so the array
  // stays sorted by id.
  const auto it = std::lower_bound(
      ctx.rooms.begin(), ctx.rooms.end(), room_id,
      [](const Room& room, std::int32_t id) { return room.id < id; });
  // The search stops at the first id not below the one sought: with rooms 3, 5 and 9, looking for
  // 6 lands on 9, hence the second test.
  if (it == ctx.rooms.end() || it->id != room_id) return -1;
  return it - ctx.rooms.begin();
}

void ListQueuingRoom(ServerCtx& ctx, const Room& room) {
  ctx.queuing_rooms[room.match_type].insert(room.id);
}

void UnlistQueuingRoom(ServerCtx& ctx, const Room& room) {
  // Uses find, since indexing would create an empty set for a type nobody queues for. A room that
  // is not listed is left as it is.
  const auto it = ctx.queuing_rooms.find(room.match_type);
  if (it == ctx.queuing_rooms.end()) return;
  it->second.erase(room.id);
  if (it->second.empty()) ctx.queuing_rooms.erase(it);
}

void EraseRoomAt(ServerCtx& ctx, std::size_t index) {
  // These steps read the room, so they come before the erase, after which the index names the next
  // room or none.
  for (const BotInfo& bot : ctx.rooms[index].bots) ctx.bot_ids.erase(bot.bot_id);
  UnlistQueuingRoom(ctx, ctx.rooms[index]);
  UnscheduleRoom(ctx, ctx.rooms[index]);
  ctx.rooms.erase(ctx.rooms.begin() + static_cast<std::ptrdiff_t>(index));
}

void ForgetExistingMatchOffer(ServerCtx& ctx, std::int32_t client_id) {
  ctx.existing_match_offers.erase(client_id);
  ctx.existing_match_types.erase(client_id);
}

bool TakeId(int& counter, std::int32_t& id) {
  // Stops one short of overflow, so the largest int is never handed out and a failed call leaves
  // the id untouched.
  if (counter == std::numeric_limits<int>::max()) return false;
  id = counter++;
  return true;
}

bool IdHeld(const ServerCtx& ctx, std::int32_t id) {
  return ctx.peers.by_client.count(id) != 0 || ctx.client_room.count(id) != 0 ||
         ctx.bot_ids.count(id) != 0;
}

bool TakeFreeId(const ServerCtx& ctx, int& counter, std::int32_t first, std::int32_t& id) {
  // Every held id is skipped at most once, so one more try than there are
  // holders always finds a free id.
  const std::size_t holders =
      ctx.peers.by_client.size() + ctx.client_room.size() + ctx.bot_ids.size();
  for (std::size_t tries = 0; tries <= holders; ++tries) {
    const std::int32_t candidate = counter < first ? first : counter;
    // The counter moves on even when the candidate is held, so the next try starts beyond it. From
    // the largest int it returns to `first` rather than overflow, and the free ids below come
    // round again.
    counter = candidate == std::numeric_limits<int>::max() ? first : candidate + 1;
    if (!IdHeld(ctx, candidate)) {
      id = candidate;
      return true;
    }
  }
  return false;
}

void ForgetUnheldLogin(ServerCtx& ctx, std::int64_t user_id, std::int32_t client_id) {
  if (client_id < 0) return;
  const auto it = ctx.user_client.find(user_id);
  // A later login may have put another client id under this uid, and that entry must stay.
  if (it == ctx.user_client.end() || it->second != client_id) return;
  if (ctx.peers.by_client.count(client_id) != 0 || ctx.client_room.count(client_id) != 0) return;
  ctx.user_client.erase(it);
}

}  // namespace krv
