// Lobby records: rooms, the human seats (RoomClient) and bot seats (BotInfo)
// they own, and the room phases. A room moves only forward through Queue,
// Selection, Launch and Match; the numeric phase is what the logs print.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace krv {

enum class RoomPhase : std::int32_t { Queue = 0, Selection = 1, Launch = 2, Match = 3 };

struct RoomClient {
  std::int32_t client_id = -1;
  std::int64_t user_id = 0;
  std::int32_t team = 0;
  bool connected = true;
  double disconnected_at = 0;
  // When the seat's holder last came back and was shown the room as the
  // room's own traffic; 0: never.
  double returned_at = 0;
  bool ready = false;
  std::int32_t ship = -1;
  std::int32_t weapon = -1;
  std::int32_t avatar = -1;
  std::int32_t skin = -1;
  std::int32_t weapon_skin = -1;
  std::int32_t avatar_skin = -1;
  std::array<std::int32_t, 2> ops{-1, -1};
  std::array<std::int32_t, 2> boosts{-1, -1};
  std::string tech;
};

struct BotInfo {
  std::int32_t bot_id = 0;
  std::int32_t team = 0;
  std::string name;
  std::int32_t ship = 0;
  std::int32_t weapon = 0;
  std::int32_t avatar = 0;
  std::int32_t skin = 0;
  std::int32_t weapon_skin = 0;
  std::int32_t avatar_skin = 0;
};

struct Room {
  std::int32_t id = 0;
  std::int32_t match_type = 0;
  std::string zone_name = "Zone-MOBA";
  std::int32_t room_kind = 3;
  std::vector<RoomClient> clients;
  std::vector<BotInfo> bots;
  bool match_started = false;
  RoomPhase phase = RoomPhase::Queue;
  double created_at = 0;
  double last_queue_update = 0;
  double next_bot_fill_at = 0;
  double selection_deadline = 0;
  double last_timer_sent = 0;
  double launch_at = 0;
  // When the room entered its current phase.
  double phase_since = 0;
  // Kept by the room pass: the room's time in ServerCtx::room_schedule.
  double scheduled_at = 0;
  bool scheduled = false;
};

}  // namespace krv
