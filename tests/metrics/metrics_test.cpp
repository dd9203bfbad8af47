#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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
  Bump(lobby.peers_dropped, 2);
  Bump(lobby.rpcs_ignored_login_rate, 5);
  Bump(lobby.rpcs_ignored_broadcast_rate, 6);
  Bump(lobby.rpcs_ignored_debug_off, 8);
  http[{"/healthz", 200}] = 5;
  http[{"/api/accounts", 201}] = 2;
  http[{"other", 404}] = 1;
  MetricsInputs inputs;
  inputs.lobby = &lobby;
  inputs.http_requests = &http;
  inputs.accounts = 7;
  inputs.process_start_time = 1797600000.25;
  return inputs;
}

TEST(Metrics, EveryFigureIsRenderedWithItsValue) {
  LobbyMetrics lobby;
  HttpRequestCounts http;
  const std::string text = RenderMetrics(Fixture(lobby, http));
  for (const char* line : {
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
           "krvserv_peers_dropped_total 2\n",
           "krvserv_rpcs_ignored_total{reason=\"login_rate\"} 5\n",
           "krvserv_rpcs_ignored_total{reason=\"broadcast_rate\"} 6\n",
           "krvserv_rpcs_ignored_total{reason=\"debug_rpcs_off\"} 8\n",
           "krvserv_http_requests_total{route=\"/healthz\",status=\"200\"} 5\n",
           "krvserv_http_requests_total{route=\"/api/accounts\",status=\"201\"} 2\n",
           "krvserv_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "krvserv_accounts 7\n",
           "process_start_time_seconds 1797600000.250\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// What a scraper needs: each family declared once with HELP then TYPE before
// its samples, sample lines of the form name{labels} value, a final newline.
TEST(Metrics, TextFollowsTheExpositionFormat) {
  LobbyMetrics lobby;
  HttpRequestCounts http;
  const std::string text = RenderMetrics(Fixture(lobby, http));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? [0-9]+(\.[0-9]+)?)");
  const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
  const std::regex type(R"(# TYPE ([a-z_]+) (gauge|counter))");
  std::set<std::string> declared;
  std::string pending_help;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(declared.insert(m[1]).second) << "declared twice: " << m[1];
      pending_help = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], pending_help) << line;
    } else {
      ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
      EXPECT_TRUE(declared.count(m[1])) << "sample before its family: " << line;
      const std::string name = m[1];
      EXPECT_EQ(name.size() > 6 && name.substr(name.size() - 6) == "_total",
                text.find("# TYPE " + name + " counter") != std::string::npos)
          << name;
    }
  }
}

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
