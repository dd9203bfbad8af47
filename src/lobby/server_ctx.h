// The server context: everything the main thread owns about the game
// clients, the peer table and the lobby's rooms and maps, with the sink every
// datagram goes out through and the time of the turn being handled. One
// ServerCtx exists per process. Nothing here is locked: only the main
// thread touches it.
//
// The caller must set `sink` before anything is sent and `now` at the start
// of every turn and every datagram's intake; lobby and transport code read
// the time only from there.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lobby/model.h"
#include "lobby/peer_table.h"
#include "lobby/rate_limits.h"
#include "metrics/metrics.h"
#include "transport/datagram_sink.h"

namespace krv {

struct ServerCtx {
  DatagramSink* sink = nullptr;
  double now = 0;
  PeerTable peers;
  // Every source's rate limit, kept apart from its peer entry so that it
  // outlives it.
  RateTable rate_limits;
  // Keys of peers whose send queue overflowed, to be dropped once the
  // datagram or the step of the turn that overflowed it is done.
  std::vector<std::string> overflowed_peers;
  std::vector<Room> rooms;  // in creation order, so ascending by id
  // (time, room id): when each room next has something to do, at the
  // earliest; the room pass visits only the rooms due.
  std::set<std::pair<double, std::int32_t>> room_schedule;
  // Match type -> ids of its rooms in the Queue phase: where a queue request
  // looks for a room to join.
  std::map<std::int32_t, std::set<std::int32_t>> queuing_rooms;
  std::map<int, int> client_room;
  std::map<std::int64_t, int> user_client;
  std::set<int> existing_match_offers;
  std::map<int, int> existing_match_types;
  int next_room_id = 1;
  int next_client_id = 1;
  int next_bot_id = 1000;
  int max_bots = 9;
  int match_size = 10;
  double bot_fill_interval = 1;
  double selection_timeout = 10;
  double launch_delay = 5;
  double rejoin_grace = 900;
  bool offline_bots = false;
  std::string zone_host = "127.0.0.1";
  std::uint16_t zone_port = 6112;
  // The figures the HTTP thread reads for its metrics route. Only the main
  // thread writes them: counters where their events happen, gauges in
  // PublishLobbyFigures.
  LobbyMetrics metrics;
  double rooms_counted_at = 0;  // last count of the rooms; 0: never
};

}  // namespace krv
