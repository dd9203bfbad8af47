#include "lobby/rpc_args.h"

#include "protocol/rpc_layouts.h"

namespace krv {

namespace to_client = rpc::to_client;

// One builder serves several names; their layouts must stay one shape.
static_assert(SameKinds(to_client::kSelectOps, to_client::kSelectBoosts));
static_assert(SameKinds(to_client::kPartySize, to_client::kMinSoloLvl) &&
              SameKinds(to_client::kPartySize, to_client::kAddToQueue) &&
              SameKinds(to_client::kPartySize, to_client::kRemovePlayer) &&
              SameKinds(to_client::kPartySize, to_client::kLocalPlayer));

Bytes MakeEnterRoomArgs(std::int32_t client_id, std::int32_t match_type, std::int32_t room_kind) {
  return EncodeArgs<to_client::kEnterRoom>(client_id, match_type, room_kind);
}

Bytes MakeSelectionArgs(std::int32_t client_id, std::int32_t value) {
  return EncodeArgs<to_client::kSelection>(client_id, value);
}

Bytes MakeSelectionArrayArgs(std::int32_t client_id, const std::array<std::int32_t, 2>& pair) {
  return EncodeArgs<to_client::kSelectOps>(client_id, pair);
}

Bytes MakeBeginMatchArgs(std::string_view zone_name, std::string_view zone_host,
                         std::uint16_t zone_port, std::int32_t match_type) {
  return EncodeArgs<to_client::kBeginMatch>(zone_name, zone_host, zone_port, match_type);
}

Bytes MakeAddPlayerArgs(const RoomClient& seat, std::optional<std::string_view> name) {
  // Each choice is followed by its skin.
  return EncodeArgs<to_client::kAddPlayer>(
      seat.client_id, name.value_or("player"), seat.ready, seat.ship, seat.skin, seat.weapon,
      seat.weapon_skin, seat.avatar, seat.avatar_skin, seat.ops, seat.boosts, seat.team, 1);
}

Bytes MakeBotAddPlayerArgs(const BotInfo& bot) {
  // A temporary seat carries the bot through MakeAddPlayerArgs, so bots and players cannot drift
  // apart in layout. Fields not set here keep RoomClient's defaults.
  RoomClient seat;
  seat.client_id = bot.bot_id;
  seat.team = bot.team;
  seat.ready = true;
  seat.connected = true;
  seat.ship = bot.ship;
  seat.weapon = bot.weapon;
  seat.avatar = bot.avatar;
  seat.skin = bot.skin;
  seat.weapon_skin = bot.weapon_skin;
  seat.avatar_skin = bot.avatar_skin;
  seat.ops = {-1, -1};
  seat.boosts = {-1, -1};
  return MakeAddPlayerArgs(seat, bot.name);
}

Bytes MakeTimerArgs(float seconds) { return EncodeArgs<to_client::kTimer>(1, seconds); }

Bytes MakeReadyArgs(std::int32_t client_id, bool ready) {
  return EncodeArgs<to_client::kReady>(client_id, ready);
}

Bytes MakeATPRArgs(std::int32_t client_id, std::int32_t ship, std::int32_t weapon,
                   std::int32_t avatar, std::int32_t match_type, bool flag) {
  return EncodeArgs<to_client::kATPR>(client_id, flag, ship, weapon, avatar, match_type);
}

Bytes MakeSeatATPRArgs(const Room& room, const RoomClient& seat, bool flag) {
  return MakeATPRArgs(seat.client_id, seat.ship, seat.weapon, seat.avatar, room.match_type, flag);
}

Bytes MakePlayerStatusArgs(std::int64_t user_id, bool flag1, bool flag2, std::string_view text1,
                           std::string_view text2) {
  return EncodeArgs<to_client::kPlayerStatus>(user_id, flag1, flag2, text1, text2);
}

Bytes MakeUpdateQueueArgs(std::int32_t participants, std::int32_t match_size,
                          std::int32_t position, float queued_seconds) {
  return EncodeArgs<to_client::kUpdateQueue>(1, 0, 0, participants, participants, match_size, 1,
                                             position, queued_seconds);
}

Bytes MakeInt32Args(std::int32_t value) { return EncodeArgs<to_client::kPartySize>(value); }

}  // namespace krv
