#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "metrics/status.h"
#include "support/promtool.h"

namespace krv {
namespace {

MetricsInputs Fixture(LobbyMetrics& lobby, HttpRequestCounts& http) {
  Set(lobby.peers, 12);
  Set(lobby.established_peers, 10);
  Set(lobby.logged_in_clients, 9);
  Set(lobby.rooms_by_phase[0], 2);
  Set(lobby.rooms_by_phase[3], 1);
  Set(lobby.rejoin_seats, 1);
  Bump(lobby.matches_begun);
  Bump(lobby.datagrams_received, 500);
  Bump(lobby.datagrams_sent, 700);
  Bump(lobby.datagrams_rate_limited, 3);
  Bump(lobby.reliable_retransmissions, 4);
  Set(lobby.socket_work_on_threads, 1);
  Bump(lobby.socket_work_to_threads, 3);
  Bump(lobby.socket_work_to_lobby_thread, 2);
  Bump(lobby.peers_dropped, PeerDropReason::kReliableTimeout, 2);
  Bump(lobby.peers_dropped, PeerDropReason::kSilence);
  Bump(lobby.rpcs_ignored, RpcIgnoredReason::kLoginRate, 5);
  Bump(lobby.rpcs_ignored, RpcIgnoredReason::kBroadcastRate, 6);
  Bump(lobby.rpcs_ignored, RpcIgnoredReason::kDebugRpcsOff, 8);
  http[{"/healthz", 200}] = 5;
  http[{"/api/accounts", 201}] = 2;
  http[{"other", 404}] = 1;
  Bump(lobby.peer_table_events, PeerTableEvent::kNewAddressIgnored, 6);
  Set(lobby.rpcs_ignored, RpcIgnoredReason::kHeldBytesAllPeers, 2);
  Set(lobby.queuing_by_match_type[1], 4);
  Observe(lobby.turn_seconds, 0.0003);
  MetricsInputs inputs;
  inputs.lobby = &lobby;
  inputs.http_requests = &http;
  inputs.accounts = 7;
  inputs.process_start_time = 1797600000.25;
  inputs.version = "0.1.0";
  inputs.commit = "1a2b3c4d5e6f-dirty";
  inputs.process.cpu_seconds = 1.5;
  inputs.process.resident_bytes = 4096 * 1000;
  inputs.process.open_fds = 9;
  inputs.process.max_fds = 1024;
  return inputs;
}

// Each line must appear whole in the text.
void ExpectLines(const std::string& text, std::initializer_list<const char*> lines) {
  // The newline that ends each expected string keeps a value from matching as the start of a
  // longer one: "krvserv_peers 12\n" is not found in "krvserv_peers 120\n". EXPECT rather than
  // ASSERT lets one run report all the lines that are absent.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(Metrics, EveryFigureIsRenderedWithItsValue) {
  LobbyMetrics lobby;
  HttpRequestCounts http;
  const std::string text = RenderMetrics(Fixture(lobby, http));
  ExpectLines(text, {
                        "krvserv_peers 12\n",
                        "krvserv_peers_established 10\n",
                        "krvserv_clients_logged_in 9\n",
                        "krvserv_rooms{phase=\"queue\"} 2\n",
                        "krvserv_rooms{phase=\"selection\"} 0\n",
                        "krvserv_rooms{phase=\"launch\"} 0\n",
                        "krvserv_rooms{phase=\"match\"} 1\n",
                        "krvserv_rejoin_seats 1\n",
                        "krvserv_matches_begun_total 1\n",
                        "krvserv_datagrams_received_total 500\n",
                        "krvserv_datagrams_sent_total 700\n",
                        "krvserv_datagrams_rate_limited_total 3\n",
                        "krvserv_reliable_retransmissions_total 4\n",
                        "krvserv_socket_work_on_threads 1\n",
                        "krvserv_socket_work_handovers_total{to=\"threads\"} 3\n",
                        "krvserv_socket_work_handovers_total{to=\"lobby_thread\"} 2\n",
                        "krvserv_peers_dropped_total{reason=\"reliable_timeout\"} 2\n",
                        "krvserv_peers_dropped_total{reason=\"login_timeout\"} 0\n",
                        "krvserv_peers_dropped_total{reason=\"silence\"} 1\n",
                        "krvserv_rpcs_ignored_total{reason=\"login_rate\"} 5\n",
                        "krvserv_rpcs_ignored_total{reason=\"broadcast_rate\"} 6\n",
                        "krvserv_rpcs_ignored_total{reason=\"debug_rpcs_off\"} 8\n",
                        "krvserv_http_requests_total{route=\"/healthz\",status=\"200\"} 5\n",
                        "krvserv_http_requests_total{route=\"/api/accounts\",status=\"201\"} 2\n",
                        "krvserv_http_requests_total{route=\"other\",status=\"404\"} 1\n",
                        "krvserv_accounts 7\n",
                        "process_start_time_seconds 1797600000.250\n",
                        "krvserv_players_queuing{match_type=\"1\"} 4\n",
                        "krvserv_players_queuing{match_type=\"other\"} 0\n",
                        "krvserv_peer_table_events_total{reason=\"new_address_ignored\"} 6\n",
                        "krvserv_peer_table_events_total{reason=\"idle_removed\"} 0\n",
                        "krvserv_rpcs_ignored_total{reason=\"held_bytes_per_peer\"} 0\n",
                        "krvserv_rpcs_ignored_total{reason=\"held_bytes_all_peers\"} 2\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"0.0005\"} 1\n",
                        "krvserv_turn_duration_seconds_count 1\n",
                        "krvserv_build_info{version=\"0.1.0\",commit=\"1a2b3c4d5e6f-dirty\"} 1\n",
                        "process_cpu_seconds_total 1.500000\n",
                        "process_resident_memory_bytes 4096000\n",
                        "process_open_fds 9\n",
                        "process_max_fds 1024\n",
                    });
}

// Every family, filled, through the format's own checker: names, types,
// HELP and TYPE lines, histogram series and their order.
TEST(Metrics, PromtoolAcceptsTheWholeText) {
  LobbyMetrics lobby;
  HttpRequestCounts http;
  HttpRequestDurations durations;
  // A route has no histogram until its first observation, so without this call promtool would see
  // no request duration series to check.
  ObserveRequest(durations, "/metrics", 0.001);
  // Left at its defaults: the refusal family is checked with nothing counted in it.
  HttpConnectionRefusals refusals;
  MetricsInputs inputs = Fixture(lobby, http);
  inputs.http_durations = &durations;
  inputs.http_refusals = &refusals;
  EXPECT_EQ(test::PromtoolComplaints(RenderMetrics(inputs)), "");
}

// An observation falls in the first bucket whose bound it does not exceed;
// the text shows the buckets cumulative, "+Inf" and _count the same total.
TEST(Metrics, HistogramBucketsAreInclusiveAndCumulative) {
  LobbyMetrics lobby;
  // Three values land in the first bucket: 0.0, 0.00005, which equals the bound, and -1.0. Then
  // 0.00006 makes 4 at 0.0001, 0.005 makes 5 at its own bound, 0.0051 makes 6 at 0.01, 1.0 makes 7
  // at 1, and 30.0 is counted only under "+Inf", making 8. The expected sum, 31.01021, is that of
  // the other seven values, so -1.0 is counted but adds nothing to the sum.
  for (const double seconds : {0.0, 0.00005, 0.00006, 0.005, 0.0051, 1.0, 30.0, -1.0}) {
    Observe(lobby.turn_seconds, seconds);
  }
  MetricsInputs inputs;
  inputs.lobby = &lobby;
  const std::string text = RenderMetrics(inputs);
  ExpectLines(text, {
                        "krvserv_turn_duration_seconds_bucket{le=\"5e-05\"} 3\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"0.0001\"} 4\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"0.0025\"} 4\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"0.005\"} 5\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"0.01\"} 6\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"1\"} 7\n",
                        "krvserv_turn_duration_seconds_bucket{le=\"+Inf\"} 8\n",
                        "krvserv_turn_duration_seconds_sum 31.010210000\n",
                        "krvserv_turn_duration_seconds_count 8\n",
                    });
}

// Routes get their histogram as they are first answered.
TEST(Metrics, RequestDurationsAndRefusalsAreLabelled) {
  HttpRequestDurations durations;
  ObserveRequest(durations, "/healthz", 0.0002);
  // 0.3 is past the 0.25 bound, so that bucket still shows only the 0.0002 observation, while the
  // bucket for 1 shows both.
  ObserveRequest(durations, "/healthz", 0.3);
  ObserveRequest(durations, "/api/accounts", 0.02);
  HttpConnectionRefusals refusals;
  // Only one of the two reasons is set, so connection_cap must still be rendered, with 0.
  refusals.address_cap = 3;
  MetricsInputs inputs;
  inputs.http_durations = &durations;
  inputs.http_refusals = &refusals;
  const std::string text = RenderMetrics(inputs);
  ExpectLines(
      text,
      {
          "krvserv_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.00025\"} 1\n",
          "krvserv_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.25\"} 1\n",
          "krvserv_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"1\"} 2\n",
          "krvserv_http_request_duration_seconds_count{route=\"/healthz\"} 2\n",
          "krvserv_http_request_duration_seconds_count{route=\"/api/accounts\"} 1\n",
          "krvserv_http_connections_refused_total{reason=\"connection_cap\"} 0\n",
          "krvserv_http_connections_refused_total{reason=\"address_cap\"} 3\n",
      });
}

// The fixture's three client figures differ on purpose: players_online must be 9, the logged-in
// clients, not the 12 peers or the 10 established ones.
TEST(Status, HoldsTheCountsVersionAndUptime) {
  LobbyMetrics lobby;
  HttpRequestCounts http;
  // Called only for what it writes into the lobby; the returned inputs are for RenderMetrics and
  // are dropped.
  Fixture(lobby, http);
  Set(lobby.queuing_by_match_type[2], 3);
  // The slot just past the counted match types collects the rest and is rendered as "other".
  Set(lobby.queuing_by_match_type[kCountedMatchTypes], 1);
  StatusInputs inputs;
  inputs.lobby = &lobby;
  inputs.version = "0.1.0";
  inputs.commit = "1a2b3c4d5e6f";
  // The fraction is cut off, not rounded: 3600.7 becomes 3600.
  inputs.uptime_seconds = 3600.7;
  EXPECT_EQ(
      RenderStatus(inputs),
      "{\"ok\":true,\"service\":\"krvserv\",\"version\":\"0.1.0\",\"commit\":\"1a2b3c4d5e6f\","
      "\"uptime_seconds\":3600,\"players_online\":9,\"players_queuing\":{\"1\":4,\"2\":3,\"other\":"
      "1},"
      "\"rooms\":{\"queue\":2,\"selection\":0,\"launch\":0,\"match\":1},\"matches_begun\":1}");
  // Without a lobby the player, room and match keys vanish instead of reading 0. An empty commit
  // is still written as an empty string, and a negative uptime is held at 0.
  inputs.lobby = nullptr;
  inputs.commit = "";
  inputs.uptime_seconds = -2;
  EXPECT_EQ(RenderStatus(inputs),
            "{\"ok\":true,\"service\":\"krvserv\",\"version\":\"0.1.0\",\"commit\":\"\","
            "\"uptime_seconds\":0}");
}

// The HTTP request counter must announce its TYPE line even though no request counts were given.
// The search for "krvserv_peers" also covers longer names that begin with it, such as
// krvserv_peers_established.
TEST(Metrics, WithoutTheLobbyOnlyTheHttpSideIsRendered) {
  MetricsInputs inputs;
  inputs.accounts = 3;
  const std::string text = RenderMetrics(inputs);
  EXPECT_EQ(text.find("krvserv_peers"), std::string::npos);
  EXPECT_NE(text.find("# TYPE krvserv_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("krvserv_accounts 3\n"), std::string::npos);
}

}  // namespace
}  // namespace krv
