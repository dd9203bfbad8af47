/*
 * Builds by hand the argument bytes and the RPC sequence that tests compare with what the lobby
 * sends. Small helpers shape int32s, seats and bots, and the road puts them in order from queueing
 * to the match start. One seat object is changed midway, so the order of the pushes decides which
 * loadout each announcement carries.
 */
#include "lobby_values.h"

#include "lobby/rpc_args.h"

namespace krv::test {

Bytes I32(std::int32_t value) {
  Bytes out;
  AppendI32(out, value);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

RoomClient SeatShape(std::int32_t client_id, std::int32_t team) {
  RoomClient seat;
  seat.client_id = client_id;
  seat.team = team;
  return seat;
}

BotInfo BotShape(std::int32_t bot_id, std::int32_t n, std::int32_t team) {
  BotInfo bot;
  bot.bot_id = bot_id;
  bot.team = team;
  // For n = 8 this gives "Bot 9" with ship 4, weapon 3 and avatar 1.
  bot.name = "Bot " + std::to_string(n + 1);
  bot.ship = n % 5 + 1;
  bot.weapon = n % 3 + 1;
  bot.avatar = n % 4 + 1;
  return bot;
}

std::vector<NamedRpc> OneClientWithNineBotsRoad(bool offline) {
  // The one human sits on team 0; the bots alternate from team 1.
  std::vector<BotInfo> bots;
  // Ids run from 1000 to 1008. Five bots land on team 1 and four on team 0, which makes five a
  // side with the human.
  for (int n = 0; n < 9; ++n) bots.push_back(BotShape(1000 + n, n, n % 2 == 0 ? 1 : 0));
  RoomClient seat = SeatShape(1, 0);
  std::vector<NamedRpc> road = {
      {"AddToQueue", {2, 0, 0, 0}},
      {"EnterRoom", {1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
      {"AddPlayer", MakeAddPlayerArgs(seat, "player")},
  };
  for (const BotInfo& bot : bots) road.push_back({"AddPlayer", MakeBotAddPlayerArgs(bot)});
  // Client 1, a set flag, -1 three times for the ship, weapon and avatar not yet chosen, then
  // match type 2.
  road.push_back({"ATPR", {1, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 2, 0, 0, 0}});
  // The last four bytes are 30.0 as a little-endian float (0x41f00000).
  road.push_back({"FullRoomTimer", {0x01, 0x00, 0x00, 0xf0, 0x41}});
  road.push_back({"SelectShip", MakeSelectionArgs(1, 3)});
  road.push_back({"SelectWeapon", MakeSelectionArgs(1, 2)});
  road.push_back({"SelectAvatar", MakeSelectionArgs(1, 1)});
  road.push_back({"Ready", {1, 0, 0, 0, 1}});
  road.push_back({"SelectOps", MakeSelectionArrayArgs(1, {0, 1})});
  road.push_back({"ImminentTimer", MakeTimerArgs(0.5f)});
  road.push_back({"ATPR", MakeATPRArgs(1, 3, 2, 1, 2, false)});
  // The seat is announced a second time with its loadout, so these fields must not be set before
  // the first AddPlayer above is built.
  seat.ship = 3;
  seat.weapon = 2;
  seat.avatar = 1;
  seat.ops = {0, 1};
  seat.ready = true;
  road.push_back({"AddPlayer", MakeAddPlayerArgs(seat, "player")});
  for (const BotInfo& bot : bots) road.push_back({"AddPlayer", MakeBotAddPlayerArgs(bot)});
  if (offline) {
    road.push_back({"BeginOfflineBotMatch", {}});
  } else {
    // Each string follows its length byte; 0x61 0x1e is 0x1e61, port 7777.
    road.push_back({"BeginMatch", {9,   'Z', 'o', 'n', 'e', '-', 'M', 'O', 'B', 'A',
                                   9,   '1', '2', '7', '.', '0', '.', '0', '.', '1',
                                   0x61, 0x1e, 0, 0, 2, 0, 0, 0}});
  }
  return road;
}

}  // namespace krv::test
