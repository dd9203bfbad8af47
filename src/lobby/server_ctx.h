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

#include "admission/peer_table.h"
#include "admission/rate_limits.h"
#include "bans/ban_list.h"
#include "lobby/model.h"
#include "metrics/metrics.h"
#include "transport/datagram_sink.h"

namespace krv {

inline constexpr std::int32_t kFirstClientId = 1;
inline constexpr std::int32_t kFirstBotId = 1000;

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
  // Seat events begun since start: the last one's number, so that each
  // event grants each seat its allowance once (SendReason::seat_event).
  std::uint64_t seat_events = 0;
  // One line a minute for each kind of RPC refused.
  MinuteNotice logins_refused;
  MinuteNotice broadcasts_refused;
  MinuteNotice debug_rpcs_refused;
  // The bans in force: datagrams from a banned address are dropped before
  // anything else looks at them, a banned uid's login gets no client id.
  // Set by the ban list's owner (main/moderation.h) only.
  BanSet bans;
  MinuteNotice banned_logins;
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
  // Ids of the bots seated in any room, for the id counters to skip.
  std::set<std::int32_t> bot_ids;
  int next_room_id = 1;
  // Client and bot ids wrap back to their first value past the largest int,
  // skipping every id still held (IdHeld).
  int next_client_id = kFirstClientId;
  int next_bot_id = kFirstBotId;
  int max_bots = 9;
  int match_size = 10;
  double bot_fill_interval = 1;
  double selection_timeout = 10;
  double launch_delay = 5;
  double rejoin_grace = 900;
  bool offline_bots = false;
  bool debug_rpcs = false;  // --debug-rpcs: "DebugEndMatch" is obeyed
  std::string zone_host = "127.0.0.1";
  std::uint16_t zone_port = 6112;
  // The figures the HTTP thread reads for its metrics route. Only the main
  // thread writes them: counters where their events happen, gauges in
  // PublishLobbyFigures.
  LobbyMetrics metrics;
  double rooms_counted_at = 0;  // last count of the rooms; 0: never
};

}  // namespace krv
