// The server context and the peer table: everything the main thread owns
// about the game clients. One ServerCtx exists per process; peers live inside
// its ordered table under the key "a.b.c.d:port" and are never copied while
// in use. Nothing here is locked: only the main thread touches it.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lobby/model.h"
#include "transport/transport.h"

namespace krv {

struct Peer {
  sockaddr_in addr{};
  bool established = false;
  std::int32_t peer_num = 0;
  std::int32_t client_id = -1;
  std::int64_t user_id = 0;
  std::array<std::uint8_t, 16> identity{};
  double rate_window_start = 0;
  std::uint32_t rate_window_count = 0;
  std::uint32_t rate_strikes = 0;
  double blocked_until = 0;
  std::uint16_t next_send_seq = 1;
  std::uint16_t next_ack_seq = 0;
  bool version_check_sent = false;
  std::vector<ReliableMessage> pending;
  std::map<std::uint8_t, ReceiveState> receive_states;
};

struct ServerCtx {
  int sock = -1;
  std::map<std::string, Peer> peers;
  std::vector<Room> rooms;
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
};

// Monotonic clock in seconds; every lobby and transport time comes from it.
double NowSecs();

// "a.b.c.d:port" for an IPv4 socket address.
std::string PeerKey(const sockaddr_in& addr);

// Ends the peer's session (its client leaves its room) but keeps the entry,
// its address, peer number, identity and rate-limit state.
void RemovePeerSession(ServerCtx& ctx, Peer& peer);

}  // namespace krv
