#include "metrics/metrics.h"

#include <cinttypes>
#include <cstdio>

namespace krv {

namespace {

// A reason's label value: its entry in a list kept in the order of the enum.
template <typename Reason, std::size_t N>
std::string_view NameIn(const std::array<std::string_view, N>& names, Reason reason) {
  // A reason added to an enum without resizing its list stops the build here. Only the length is
  // checked, not the order.
  static_assert(N == static_cast<std::size_t>(Reason::kCount));
  const auto index = static_cast<std::size_t>(reason);
  return index < N ? names[index] : "unknown";
}

constexpr std::array<std::string_view, 7> kPeerTableEventNames = {
    "new_address_ignored", "idle_removed", "displaced_address_cap", "displaced_subnet_cap",
    "displaced_table_full", "displaced_silent_login", "displaced_login_share"};
constexpr std::array<std::string_view, 5> kRpcIgnoredNames = {
    "held_bytes_per_peer", "held_bytes_all_peers", "login_rate", "broadcast_rate",
    "debug_rpcs_off"};
constexpr std::array<std::string_view, 6> kPeerDropNames = {
    "reliable_timeout", "send_overflow", "broadcast_overflow", "login_timeout", "silence",
    "login_share"};

}  // namespace

std::string_view ReasonName(PeerTableEvent reason) { return NameIn(kPeerTableEventNames, reason); }
std::string_view ReasonName(RpcIgnoredReason reason) { return NameIn(kRpcIgnoredNames, reason); }
std::string_view ReasonName(PeerDropReason reason) { return NameIn(kPeerDropNames, reason); }

void Observe(DurationHistogram& histogram, double seconds) {
  // The negated test is what catches NaN: it compares false with everything, so a plain "seconds
  // <= 0" would let it through.
  if (!(seconds > 0)) seconds = 0;  // a clock step back, or NaN
  // Finds the first bound not below the duration. With kTurnSecondsBounds, 0.003 passes the six
  // bounds up to 0.0025 and lands in bucket 6, as does exactly 0.005. Anything above 1 ends in
  // bucket 13, the one past the last bound.
  std::size_t bucket = 0;
  while (bucket < histogram.bounds.size() && seconds > histogram.bounds[bucket]) ++bucket;
  Bump(histogram.counts[bucket]);
  // Nanoseconds in 64 bits last centuries of turns; a wild value is capped.
  const double nanos = seconds * 1e9;
  // The cap is 1e15 ns, a million seconds. It also takes in infinity, which could not be converted
  // to an integer with a defined result.
  Bump(histogram.sum_nanos, nanos < 1e15 ? static_cast<std::uint64_t>(nanos) : 1000000000000000u);
}

void ObserveRequest(HttpRequestDurations& durations, std::string_view route, double seconds) {
  // The map's transparent comparison lets a string_view be looked up directly, so a std::string is
  // built only for a route's first request.
  auto it = durations.find(route);
  if (it == durations.end()) {
    // The histogram holds atomics and can be neither copied nor moved, so key and value are
    // constructed in place inside the map node. Its span points at kRequestSecondsBounds, which
    // has static storage and so outlives every entry.
    it = durations
             .emplace(std::piecewise_construct, std::forward_as_tuple(route),
                      std::forward_as_tuple(kRequestSecondsBounds))
             .first;
  }
  Observe(it->second, seconds);
}

namespace {

// Indexed by phase number, the same index as rooms_by_phase.
constexpr std::array<const char*, kRoomPhaseCount> kPhaseNames = {"queue", "selection",
                                                                  "launch", "match"};

}  // namespace

std::string_view RoomPhaseName(std::size_t phase) {
  return phase < kPhaseNames.size() ? kPhaseNames[phase] : "unknown";
}

namespace {

// Call once per family, before its samples. The help text is written unescaped, so it must not
// hold a line break or a backslash.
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

// Labels come ready-made and already escaped, without the braces: phase="queue" with value 3 gives
// krvserv_rooms{phase="queue"} 3. Empty labels leave the braces out.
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

// For a figure with a fraction, which Sample's integer value cannot carry; 1.5 is written as
// 1.500000.
void Real(std::string& out, const char* name, const char* type, const char* help, double value) {
  Family(out, name, type, help);
  char text[64];
  std::snprintf(text, sizeof text, " %.6f\n", value);
  out += name;
  out += text;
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

template <typename Reason>
void ReasonFamily(std::string& out, const char* name, const char* help,
                  const ReasonCounters<Reason>& counters) {
  Family(out, name, "counter", help);
  // Reasons that never occurred are written too, with 0, so each series exists from the first
  // scrape. The cast back to the enum selects the matching ReasonName overload.
  for (std::size_t i = 0; i < counters.counts.size(); ++i) {
    Sample(out, name,
           std::string("reason=\"") + std::string(ReasonName(static_cast<Reason>(i))) + "\"",
           Load(counters.counts[i]));
  }
}

// The buckets as the format wants them, cumulative, with "+Inf" and _count
// both the total of the buckets read: a scrape taken while the writer adds
// an observation is still consistent in itself.
void HistogramSamples(std::string& out, const std::string& name, const std::string& labels,
                      const DurationHistogram& histogram) {
  // The comma joins the caller's labels to the le label that follows; without labels there must be
  // none.
  const std::string prefix = labels.empty() ? "" : labels + ",";
  std::uint64_t cumulative = 0;
  char bound[32];
  // Runs one step past the bounds for the overflow bucket, written as "+Inf". Stored counts of 2,
  // 1 and 0 over two bounds come out as 2, 3 and 3, and the last total is reused for _count below.
  for (std::size_t i = 0; i <= histogram.bounds.size(); ++i) {
    cumulative += Load(histogram.counts[i]);
    if (i < histogram.bounds.size()) {
      // %g drops trailing zeros and turns to an exponent for small values: 0.0025 stays as it is,
      // 0.00005 becomes 5e-05.
      std::snprintf(bound, sizeof bound, "%g", histogram.bounds[i]);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    Sample(out, (name + "_bucket").c_str(), prefix + "le=\"" + bound + "\"", cumulative);
  }
  char sum[64];
  // Nine decimals keep the stored nanoseconds. The sum is loaded apart from the buckets, so it may
  // differ from them by an observation in progress.
  std::snprintf(sum, sizeof sum, " %.9f\n", static_cast<double>(Load(histogram.sum_nanos)) / 1e9);
  out += name + "_sum";
  if (!labels.empty()) out += "{" + labels + "}";
  out += sum;
  Sample(out, (name + "_count").c_str(), labels, cumulative);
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
      "UDP datagrams ignored by the rate limit of their address and port.", Load(lobby.datagrams_rate_limited));
  One(out, "krvserv_datagrams_banned_total", "counter",
      "UDP datagrams from banned addresses, dropped unread.", Load(lobby.datagrams_banned));
  One(out, "krvserv_socket_work_on_threads", "gauge",
      "1 while the socket threads read and write the UDP socket, 0 while the lobby thread does.",
      Load(lobby.socket_work_on_threads));
  Family(out, "krvserv_socket_work_handovers_total", "counter",
         "Changes of hands of the socket work with --io-threads auto, by whom it went to.");
  Sample(out, "krvserv_socket_work_handovers_total", "to=\"threads\"",
         Load(lobby.socket_work_to_threads));
  Sample(out, "krvserv_socket_work_handovers_total", "to=\"lobby_thread\"",
         Load(lobby.socket_work_to_lobby_thread));
  One(out, "krvserv_reliable_retransmissions_total", "counter",
      "Reliable messages sent again for want of an acknowledgement.",
      Load(lobby.reliable_retransmissions));
  ReasonFamily(out, "krvserv_peers_dropped_total",
               "Peers sent a Disconnect and let go, by reason: a reliable message left "
               "unacknowledged, too many messages or broadcasts owed, no login in time, "
               "silence, or a full table taking the place of a login past its share.",
               lobby.peers_dropped);
  Family(out, "krvserv_players_queuing", "gauge",
         "Connected players in queuing rooms, by the match type they asked for.");
  for (std::size_t type = 0; type <= kCountedMatchTypes; ++type) {
    Sample(out, "krvserv_players_queuing",
           type < kCountedMatchTypes ? "match_type=\"" + std::to_string(type) + "\""
                                     : std::string("match_type=\"other\""),
           Load(lobby.queuing_by_match_type[type]));
  }
  ReasonFamily(out, "krvserv_peer_table_events_total",
               "Datagrams the peer table turned away and entries it let go, by reason.",
               lobby.peer_table_events);
  ReasonFamily(out, "krvserv_rpcs_ignored_total",
               "Received RPCs not handed on, by the budget that refused them.", lobby.rpcs_ignored);
  Family(out, "krvserv_turn_duration_seconds", "histogram",
         "Work of one main-loop turn (timers, sends, intake), without its wait for datagrams.");
  HistogramSamples(out, "krvserv_turn_duration_seconds", "", lobby.turn_seconds);
}

// A figure the kernel did not give loses its headers as well, so a failed reading is not mistaken
// for a real 0.
void RenderProcess(std::string& out, const ProcessFigures& process) {
  if (process.cpu_seconds) {
    Real(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         *process.cpu_seconds);
  }
  if (process.resident_bytes) {
    One(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        *process.resident_bytes);
  }
  if (process.open_fds) {
    One(out, "process_open_fds", "gauge", "Number of open file descriptors.", *process.open_fds);
  }
  if (process.max_fds) {
    One(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
        *process.max_fds);
  }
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
  Family(out, "krvserv_http_request_duration_seconds", "histogram",
         "Handling of HTTP requests, from the complete request to its answer, by route.");
  if (inputs.http_durations != nullptr) {
    for (const auto& [route, histogram] : *inputs.http_durations) {
      HistogramSamples(out, "krvserv_http_request_duration_seconds",
                       "route=\"" + LabelValue(route) + "\"", histogram);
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
  One(out, "krvserv_account_save_failures_total", "counter",
      "Account changes refused because the accounts file could not be saved or read again.",
      inputs.account_save_failures);
  One(out, "krvserv_log_lines_suppressed_total", "counter",
      "Log lines left out because their kind had used its allowance for the minute.",
      inputs.log_lines_suppressed);
  Family(out, "krvserv_build_info", "gauge", "The running build: version and commit; always 1.");
  Sample(out, "krvserv_build_info",
         "version=\"" + LabelValue(inputs.version) + "\",commit=\"" + LabelValue(inputs.commit) +
             "\"",
         1);
  RenderProcess(out, inputs.process);
  Family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  char start[64];
  std::snprintf(start, sizeof start, "process_start_time_seconds %.3f\n",
                inputs.process_start_time);
  out += start;
  return out;
}

}  // namespace krv
