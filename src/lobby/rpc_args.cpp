/*
 * Lays out RPC arguments as untagged bytes: a builder appends numbers, one-byte flags and strings
 * to an empty buffer in one fixed order and returns it. Nothing in the result says which field is
 * which, so order and width are the contract with the receiver, and moving or dropping one append
 * shifts whatever follows it. The seat and bot variants fill in the inputs of a general builder,
 * which keeps each layout in one place.
 */
#include "lobby/rpc_args.h"

namespace krv {

namespace {
void AppendZeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0x00); }
}  // namespace

// 15 bytes: the three zero bytes sit between the first and second int32, so match_type starts at
// offset 7.
Bytes MakeEnterRoomArgs(std::int32_t client_id, std::int32_t match_type, std::int32_t room_kind) {
  Bytes out;
  AppendI32(out, client_id);
  AppendZeros(out, 3);
  AppendI32(out, match_type);
  AppendI32(out, room_kind);
  return out;
}

Bytes MakeSelectionArgs(std::int32_t client_id, std::int32_t value) {
  Bytes out;
  AppendI32(out, client_id);
  AppendI32(out, value);
  AppendZeros(out, 4);
  return out;
}

Bytes MakeSelectionArrayArgs(std::int32_t client_id, const std::array<std::int32_t, 2>& pair) {
  Bytes out;
  AppendI32(out, client_id);
  // This byte matches the number of int32 values after it; change both together.
  out.push_back(2);
  AppendI32(out, pair[0]);
  AppendI32(out, pair[1]);
  return out;
}

Bytes MakeBeginMatchArgs(std::string_view zone_name, std::string_view zone_host,
                         std::uint16_t zone_port, std::int32_t match_type) {
  Bytes out;
  AppendString(out, zone_name);
  AppendString(out, zone_host);
  // The port travels as a full int32, and widening from 16 unsigned bits keeps it from turning
  // negative.
  AppendI32(out, static_cast<std::int32_t>(zone_port));
  AppendI32(out, match_type);
  return out;
}

Bytes MakeAddPlayerArgs(const RoomClient& seat, std::optional<std::string_view> name) {
  Bytes out;
  AppendI32(out, seat.client_id);
  // Only an absent name becomes "player"; a name that is present but empty is sent empty.
  AppendString(out, name.value_or("player"));
  out.push_back(seat.ready ? 1 : 0);
  // Each choice is followed by its skin.
  AppendI32(out, seat.ship);
  AppendI32(out, seat.skin);
  AppendI32(out, seat.weapon);
  AppendI32(out, seat.weapon_skin);
  AppendI32(out, seat.avatar);
  AppendI32(out, seat.avatar_skin);
  out.push_back(2);
  AppendI32(out, seat.ops[0]);
  AppendI32(out, seat.ops[1]);
  out.push_back(2);
  AppendI32(out, seat.boosts[0]);
  AppendI32(out, seat.boosts[1]);
  AppendI32(out, seat.team);
  // The tail is the same for every seat: eight zero bytes and an int32 1, none of it taken from
  // the seat.
  AppendZeros(out, 8);
  AppendI32(out, 1);
  return out;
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

Bytes MakeTimerArgs(float seconds) {
  Bytes out;
  out.push_back(1);
  AppendF32(out, seconds);
  return out;
}

Bytes MakeReadyArgs(std::int32_t client_id, bool ready) {
  Bytes out;
  AppendI32(out, client_id);
  out.push_back(ready ? 1 : 0);
  return out;
}

Bytes MakeATPRArgs(std::int32_t client_id, std::int32_t ship, std::int32_t weapon,
                   std::int32_t avatar, std::int32_t match_type, bool flag) {
  Bytes out;
  AppendI32(out, client_id);
  out.push_back(flag ? 1 : 0);
  AppendI32(out, ship);
  AppendI32(out, weapon);
  AppendI32(out, avatar);
  AppendI32(out, match_type);
  return out;
}

Bytes MakeSeatATPRArgs(const Room& room, const RoomClient& seat, bool flag) {
  return MakeATPRArgs(seat.client_id, seat.ship, seat.weapon, seat.avatar, room.match_type, flag);
}

Bytes MakePlayerStatusArgs(std::int64_t user_id, bool flag1, bool flag2, std::string_view text1,
                           std::string_view text2) {
  Bytes out;
  AppendI64(out, user_id);
  out.push_back(flag1 ? 1 : 0);
  out.push_back(flag2 ? 1 : 0);
  AppendString(out, text1);
  AppendString(out, text2);
  return out;
}

// Nine four-byte values, with participants written twice. For 3 of 10 players and position 2 the
// integers are 1, 0, 0, 3, 3, 10, 1, 2, and the float comes last.
Bytes MakeUpdateQueueArgs(std::int32_t participants, std::int32_t match_size,
                          std::int32_t position, float queued_seconds) {
  Bytes out;
  AppendI32(out, 1);
  AppendI32(out, 0);
  AppendI32(out, 0);
  AppendI32(out, participants);
  AppendI32(out, participants);
  AppendI32(out, match_size);
  AppendI32(out, 1);
  AppendI32(out, position);
  AppendF32(out, queued_seconds);
  return out;
}

Bytes MakeInt32Args(std::int32_t value) {
  Bytes out;
  AppendI32(out, value);
  return out;
}

}  // namespace krv
