// What the control commands show, as plain rows, and their two forms: a
// table for people (column headers in Portuguese, durations as "1h02m")
// and one JSON document for scripts (durations in seconds, phases by the
// names of the metrics: queue, selection, launch, match).
//
// Pure functions; the lobby thread fills the rows, the control thread
// renders them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bans/ban_list.h"

namespace krv {

struct PlayerRow {
  std::int32_t client_id = -1;
  std::int64_t uid = 0;
  std::string address;  // "a.b.c.d:port"
  std::int32_t room_id = -1;  // -1: none
  int phase = -1;             // the room's phase, 0-3; -1: no room
  double online_seconds = 0;  // since the login
  double silent_seconds = 0;  // since its last datagram
};

struct RoomRow {
  std::int32_t id = 0;
  std::int32_t match_type = 0;
  int phase = 0;
  std::vector<std::int32_t> clients;  // seat order
  std::size_t away = 0;               // seats held for a rejoin
  std::size_t bots = 0;
  int match_size = 0;
  double phase_seconds = 0;
};

std::string RenderPlayers(const std::vector<PlayerRow>& rows, bool json);
std::string RenderRooms(const std::vector<RoomRow>& rows, bool json);
// The bans in force at `now`, soonest end first, those without end last.
std::string RenderBans(const std::vector<Ban>& bans, std::int64_t now, bool json);

// "45s", "3m05s", "1h02m", "2d03h".
std::string DurationText(double seconds);
// "fila", "seleção", "lançamento", "partida"; "-" for none.
std::string PhaseText(int phase);

}  // namespace krv
