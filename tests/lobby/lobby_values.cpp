#include "lobby_values.h"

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
  bot.name = "Bot " + std::to_string(n + 1);
  bot.ship = n % 5 + 1;
  bot.weapon = n % 3 + 1;
  bot.avatar = n % 4 + 1;
  return bot;
}

}  // namespace krv::test
