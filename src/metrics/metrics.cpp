#include "metrics/metrics.h"

#include <cstdio>

namespace krv {

namespace {

constexpr std::array<const char*, kRoomPhaseCount> kPhaseNames = {"queue", "selection",
                                                                  "launch", "match"};
constexpr std::array<const char*, kDisplacedReasonCount> kDisplacedReasons = {
    "address_cap", "subnet_cap", "table_full"};

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, const char* name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void One(std::string& out, const char* name, const char* type, const char* help,
         std::uint64_t value) {
  Family(out, name, type, help);
  Sample(out, name, "", value);
}

std::uint64_t Load(const std::atomic<std::uint64_t>& figure) {
  return figure.load(std::memory_order_relaxed);
}

// Label values are names of our own, but escape as the format asks anyway.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void RenderLobby(std::string& out, const LobbyMetrics& lobby) {
  One(out, "krvserv_peers", "gauge", "Peers in the table, established or not.",
      Load(lobby.peers));
  One(out, "krvserv_peers_established", "gauge", "Peers whose session is established.",
      Load(lobby.established_peers));
  One(out, "krvserv_clients_logged_in", "gauge", "Established peers that have logged in.",
      Load(lobby.logged_in_clients));
  Family(out, "krvserv_rooms", "gauge", "Rooms by phase.");
  for (std::size_t i = 0; i < kRoomPhaseCount; ++i) {
    Sample(out, "krvserv_rooms", std::string("phase=\"") + kPhaseNames[i] + "\"",
           Load(lobby.rooms_by_phase[i]));
  }
  One(out, "krvserv_rejoin_seats", "gauge", "Seats held for a dropped player to rejoin.",
      Load(lobby.rejoin_seats));
  One(out, "krvserv_matches_begun_total", "counter", "Matches begun since start.",
      Load(lobby.matches_begun));
  One(out, "krvserv_datagrams_received_total", "counter", "UDP datagrams received.",
      Load(lobby.datagrams_received));
  One(out, "krvserv_datagrams_sent_total", "counter", "UDP datagrams sent.",
      Load(lobby.datagrams_sent));
  One(out, "krvserv_datagrams_rate_limited_total", "counter",
      "UDP datagrams ignored by the per-peer rate limit.", Load(lobby.datagrams_rate_limited));
  One(out, "krvserv_reliable_retransmissions_total", "counter",
      "Reliable messages sent again for want of an acknowledgement.",
      Load(lobby.reliable_retransmissions));
  One(out, "krvserv_peers_dropped_total", "counter",
      "Peers dropped for a reliable message left unacknowledged or for being owed too much.",
      Load(lobby.peers_dropped));
  Family(out, "krvserv_peer_table_displaced_total", "counter",
         "Peer entries without a login that a new address took the place of, by reason.");
  for (std::size_t i = 0; i < kDisplacedReasonCount; ++i) {
    Sample(out, "krvserv_peer_table_displaced_total",
           std::string("reason=\"") + kDisplacedReasons[i] + "\"",
           Load(lobby.peer_table_displaced[i]));
  }
  Family(out, "krvserv_rpcs_ignored_total", "counter", "Client RPCs ignored, by reason.");
  Sample(out, "krvserv_rpcs_ignored_total", "reason=\"login_rate\"",
         Load(lobby.rpcs_ignored_login_rate));
  Sample(out, "krvserv_rpcs_ignored_total", "reason=\"broadcast_rate\"",
         Load(lobby.rpcs_ignored_broadcast_rate));
  Sample(out, "krvserv_rpcs_ignored_total", "reason=\"debug_rpcs_off\"",
         Load(lobby.rpcs_ignored_debug_off));
}

}  // namespace

std::string RenderMetrics(const MetricsInputs& inputs) {
  std::string out;
  if (inputs.lobby != nullptr) RenderLobby(out, *inputs.lobby);
  Family(out, "krvserv_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  if (inputs.http_requests != nullptr) {
    for (const auto& [key, count] : *inputs.http_requests) {
      Sample(out, "krvserv_http_requests_total",
             "route=\"" + LabelValue(key.first) + "\",status=\"" + std::to_string(key.second) +
                 "\"",
             count);
    }
  }
  if (inputs.http_refusals != nullptr) {
    const HttpConnectionRefusals& refusals = *inputs.http_refusals;
    const char* name = "krvserv_http_connections_refused_total";
    Family(out, name, "counter",
           "HTTP connections turned away at a cap, or closed to make room, by reason.");
    Sample(out, name, "reason=\"displaced\"", refusals.displaced);
    Sample(out, name, "reason=\"address_cap\"", refusals.address_cap);
    Sample(out, name, "reason=\"subnet_cap\"", refusals.subnet_cap);
    Sample(out, name, "reason=\"connection_cap\"", refusals.connection_cap);
  }
  One(out, "krvserv_accounts", "gauge", "Accounts in the accounts file.", inputs.accounts);
  Family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  char start[64];
  std::snprintf(start, sizeof start, "process_start_time_seconds %.3f\n",
                inputs.process_start_time);
  out += start;
  return out;
}

}  // namespace krv
