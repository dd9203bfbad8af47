// The metrics route through the real binary while a game client plays: the
// figures before, during and after a match start, the HTTP answers by route
// (scrapes included, never rate-limited), an account registered, datagrams
// refused by the rate limit, and the retransmissions and drop of a client
// that never acknowledges; the build, process, turn and request figures as
// the format's checker and a real Prometheus server read them; and the
// status document for players queuing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "http_fixture.h"
#include "lobby/rpc_args.h"
#include "protocol/protocol.h"
#include "support/promtool.h"
#include "support/test_client.h"
#include "support/udp.h"

namespace krv::test {
namespace {

const std::string kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr auto kFigureWait = std::chrono::seconds(8);

// Sample lines by their series ("name" or "name{labels}").
using Figures = std::map<std::string, double>;

Figures ParseFigures(const std::string& text) {
  Figures figures;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    figures[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return figures;
}

double Value(const Figures& figures, const std::string& series) {
  const auto it = figures.find(series);
  return it == figures.end() ? -1 : it->second;
}

std::string Requests(const std::string& route, int status) {
  return "krvserv_http_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) +
         "\"}";
}

std::string Rooms(const std::string& phase) { return "krvserv_rooms{phase=\"" + phase + "\"}"; }

class MetricsE2e : public HttpServerTest {
 protected:
  // One scrape, its head checked; every scrape must see the ones before it.
  Figures Scrape() {
    const HttpReply reply = Get("/metrics");
    ExpectReply(reply, "HTTP/1.1 200 OK", kMetricsType, reply.body);
    Figures figures = ParseFigures(reply.body);
    EXPECT_EQ(Value(figures, Requests("/metrics", 200)), scrapes_ == 0 ? -1 : scrapes_)
        << reply.body;
    ++scrapes_;
    return figures;
  }

  // Scrapes until the figures satisfy `done` (bounded), and returns the last.
  Figures ScrapeUntil(const std::function<bool(const Figures&)>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kFigureWait;
    Figures figures = Scrape();
    while (!done(figures) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      figures = Scrape();
    }
    EXPECT_TRUE(done(figures)) << what << "\n" << server.Log();
    return figures;
  }

  // Until every series given holds its value.
  Figures ScrapeUntilEqual(const Figures& expected, const char* what) {
    return ScrapeUntil(
        [&expected](const Figures& figures) {
          for (const auto& [series, value] : expected) {
            if (Value(figures, series) != value) return false;
          }
          return true;
        },
        what);
  }

  int scrapes_ = 0;
};

TEST_F(MetricsE2e, FiguresFollowAClientThroughAMatchStart) {
  StartServer({"--match-size", "1", "--selection-timeout", "30", "--launch-delay", "3",
               "--rejoin-grace", "60"});
  const Figures idle = Scrape();
  for (const auto& [series, value] : Figures{
           {"krvserv_peers", 0},
           {"krvserv_peers_established", 0},
           {"krvserv_clients_logged_in", 0},
           {Rooms("queue"), 0},
           {Rooms("selection"), 0},
           {Rooms("launch"), 0},
           {Rooms("match"), 0},
           {"krvserv_rejoin_seats", 0},
           {"krvserv_matches_begun_total", 0},
           {"krvserv_datagrams_received_total", 0},
           {"krvserv_datagrams_sent_total", 0},
           {"krvserv_datagrams_rate_limited_total", 0},
           {"krvserv_reliable_retransmissions_total", 0},
           {"krvserv_peers_dropped_total{reason=\"reliable_timeout\"}", 0},
           {"krvserv_account_save_failures_total", 0},
           {"krvserv_accounts", 0},
       }) {
    EXPECT_EQ(Value(idle, series), value) << series;
  }
  const double started = Value(idle, "process_start_time_seconds");
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, wall - 60);
  EXPECT_LE(started, wall + 1);

  TestClient client(udp_port);
  ASSERT_TRUE(client.Handshake(5)) << server.Log();
  client.SendRpc("ClientLogin", LoginArgs(42));
  ASSERT_TRUE(client.WaitRpc("PartySize")) << server.Log();
  const Figures logged_in = ScrapeUntilEqual(
      {{"krvserv_peers", 1}, {"krvserv_peers_established", 1}, {"krvserv_clients_logged_in", 1}},
      "logged in");
  // Datagrams, not messages: Connect, ConnectionEstablished and the login
  // at least; the Connect reply, "VersionCheck" and one datagram holding
  // the login's acknowledgement and replies at least.
  EXPECT_GE(Value(logged_in, "krvserv_datagrams_received_total"), 3);
  EXPECT_GE(Value(logged_in, "krvserv_datagrams_sent_total"), 3);

  client.SendRpc("JPR", MakeInt32Args(2));
  ASSERT_TRUE(client.WaitRpc("FullRoomTimer")) << server.Log();
  ScrapeUntilEqual({{Rooms("queue"), 0}, {Rooms("selection"), 1}}, "in selection");

  ChooseLoadoutAndReady(client);
  ASSERT_TRUE(client.WaitRpc("ImminentTimer")) << server.Log();
  ScrapeUntilEqual({{Rooms("selection"), 0}, {Rooms("launch"), 1}}, "launching");

  ASSERT_TRUE(client.WaitRpc("BeginMatch", std::chrono::seconds(6))) << server.Log();
  const Figures playing = ScrapeUntilEqual(
      {{Rooms("launch"), 0}, {Rooms("match"), 1}, {"krvserv_matches_begun_total", 1}},
      "match begun");
  EXPECT_GT(Value(playing, "krvserv_datagrams_received_total"),
            Value(logged_in, "krvserv_datagrams_received_total"));
  EXPECT_GT(Value(playing, "krvserv_datagrams_sent_total"),
            Value(logged_in, "krvserv_datagrams_sent_total"));
  EXPECT_EQ(Value(playing, "krvserv_rejoin_seats"), 0);

  // The figures of the build, the process, the loop and the HTTP side, as
  // the format's checker reads them.
  // Each scrape answered before that one was timed under its route.
  EXPECT_EQ(Value(playing, "krvserv_http_request_duration_seconds_count{route=\"/metrics\"}"),
            scrapes_ - 1);
  const HttpReply text = Get("/metrics");
  ++scrapes_;
  EXPECT_EQ(PromtoolComplaints(text.body), "");
  EXPECT_NE(text.body.find("\nkrvserv_build_info{version=\"0.1.0\",commit=\""), std::string::npos);
  EXPECT_GT(Value(playing, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Value(playing, "process_resident_memory_bytes"), 1 << 20);
  // The two sockets, the listener and the standard streams at least.
  EXPECT_GE(Value(playing, "process_open_fds"), 5);
  EXPECT_GE(Value(playing, "process_max_fds"), Value(playing, "process_open_fds"));
  EXPECT_GT(Value(playing, "krvserv_turn_duration_seconds_count"), 10);
  EXPECT_EQ(Value(playing, "krvserv_turn_duration_seconds_count"),
            Value(playing, "krvserv_turn_duration_seconds_bucket{le=\"+Inf\"}"));

  // A player who leaves a running match keeps the seat for the grace period.
  client.Disconnect();
  ScrapeUntilEqual({{"krvserv_peers", 0},
                    {"krvserv_peers_established", 0},
                    {"krvserv_clients_logged_in", 0},
                    {Rooms("match"), 1},
                    {"krvserv_rejoin_seats", 1}},
                   "left the match");

  const std::string verifier = HexLower(Sha256Hash("token"));
  const std::string body = "{\"apelido\":\"Observador\",\"verifier\":\"" + verifier + "\"}";
  EXPECT_EQ(Send(http_port,
                 "POST /api/accounts HTTP/1.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body)
                .status_line,
            "HTTP/1.1 201 Created");
  EXPECT_EQ(Send(http_port, "GET /healthz?probe HTTP/1.1\r\n\r\n").status_line,
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Send(http_port, "GET /healthz HTTP/9\r\n\r\n").status_line, "HTTP/1.1 400 Bad Request");
  const Figures after = Scrape();
  EXPECT_EQ(Value(after, "krvserv_accounts"), 1);
  EXPECT_EQ(Value(after, Requests("/api/accounts", 201)), 1);
  EXPECT_EQ(Value(after, Requests("other", 404)), 1);
  // Refused by the request reader before any route was chosen.
  EXPECT_EQ(Value(after, Requests("other", 400)), 1);
  EXPECT_EQ(Value(after, Requests("/healthz", 200)), -1);
  EXPECT_EQ(Value(after, "krvserv_datagrams_rate_limited_total"), 0);
  EXPECT_GT(scrapes_, 5) << "more scrapes than the account API's budget, none refused";
}

// 45 datagrams within a second from one address: the 41st and later are
// ignored (the 43rd starts a block), and every one of them was received.
TEST_F(MetricsE2e, DatagramsIgnoredByTheRateLimitAreCounted) {
  StartServer();
  const Figures before = Scrape();
  UdpSocket flood;
  // Stray pings from an address without a session: each one is received
  // and answered "Server restarted" while the rate limit lets it through.
  const Bytes ping = MakeSystemMsg(100, Bytes(8, 0));
  for (int i = 0; i < 45; ++i) flood.SendTo(udp_port, ping);
  const Figures after = ScrapeUntil(
      [](const Figures& figures) {
        return Value(figures, "krvserv_datagrams_received_total") >= 45;
      },
      "flood received");
  EXPECT_EQ(Value(after, "krvserv_datagrams_received_total"), 45);
  EXPECT_EQ(Value(after, "krvserv_datagrams_rate_limited_total"), 5);
  EXPECT_EQ(Value(after, "krvserv_peers"), 1);
  EXPECT_EQ(Value(before, "krvserv_datagrams_rate_limited_total"), 0);
}

// "VersionCheck" to a client that never acknowledges is repeated (as far
// as the budget of a peer that never answered allows) until the peer is
// dropped; every datagram counted as sent is one the client received.
TEST_F(MetricsE2e, RetransmissionsAndTheDropOfASilentClientAreCounted) {
  StartServer();
  TestClient client(udp_port);
  client.set_auto_ack(false);
  ASSERT_TRUE(client.Handshake(9)) << server.Log();
  const Figures dropped = ScrapeUntilEqual({{"krvserv_peers_dropped_total{reason=\"reliable_timeout\"}", 1}}, "dropped");
  const double retransmissions = Value(dropped, "krvserv_reliable_retransmissions_total");
  EXPECT_GE(retransmissions, 1);
  EXPECT_LE(retransmissions, 7);
  const double sent = Value(dropped, "krvserv_datagrams_sent_total");
  EXPECT_TRUE(client.WaitDatagrams(static_cast<std::size_t>(sent)));
  EXPECT_EQ(sent, static_cast<double>(client.Datagrams().size()));
  EXPECT_EQ(Value(dropped, "krvserv_peers"), 0);
  EXPECT_EQ(Value(dropped, "krvserv_peers_established"), 0);
}

// Players queuing by the match type they asked for, in the metrics and in
// the status document, which carries the same head as /healthz and counts
// only.
TEST_F(MetricsE2e, StatusDocumentCountsPlayersAndRooms) {
  StartServer({"--match-size", "2", "--bots", "0", "--selection-timeout", "30"});
  std::vector<std::unique_ptr<TestClient>> clients;
  const std::int32_t match_types[] = {3, 3, 7, 99};
  for (std::size_t i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>(udp_port));
    TestClient& client = *clients.back();
    ASSERT_TRUE(client.Handshake(static_cast<std::int32_t>(20 + i))) << server.Log();
    client.SendRpc("ClientLogin", LoginArgs(static_cast<std::int64_t>(5000 + i)));
    ASSERT_TRUE(client.WaitRpc("PartySize")) << server.Log();
    client.SendRpc("JPR", MakeInt32Args(match_types[i]));
    ASSERT_TRUE(client.WaitRpc("AddToQueue")) << server.Log();
  }
  // The two of type 3 filled their room; types 7 and 99 queue alone.
  ScrapeUntilEqual({{"krvserv_players_queuing{match_type=\"3\"}", 0},
                    {"krvserv_players_queuing{match_type=\"7\"}", 1},
                    {"krvserv_players_queuing{match_type=\"other\"}", 1},
                    {Rooms("queue"), 2},
                    {Rooms("selection"), 1}},
                   "queuing");
  const HttpReply status = Get("/api/status");
  const std::string expected_head =
      "{\"ok\":true,\"service\":\"krvserv\",\"version\":\"0.1.0\",\"commit\":\"";
  ASSERT_EQ(status.body.rfind(expected_head, 0), 0u) << status.body;
  const std::string counts =
      ",\"players_online\":4,\"players_queuing\":{\"7\":1,\"other\":1},"
      "\"rooms\":{\"queue\":2,\"selection\":1,\"launch\":0,\"match\":0},\"matches_begun\":0,"
      "\"registrations\":{\"can_save\":true}}";
  ASSERT_GT(status.body.size(), counts.size());
  EXPECT_EQ(status.body.substr(status.body.size() - counts.size()), counts) << status.body;
  EXPECT_NE(status.body.find("\",\"uptime_seconds\":"), std::string::npos) << status.body;
  EXPECT_EQ(status.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(status.body.find("5000"), std::string::npos);
  // Other sites' pages may read it; no other route is shared with them.
  ExpectReply(status, "HTTP/1.1 200 OK", "application/json; charset=utf-8", status.body,
              {"Access-Control-Allow-Origin: *"});
  for (const char* path : {"/healthz", "/metrics", "/"}) {
    EXPECT_EQ(Get(path).raw.find("Access-Control"), std::string::npos) << path;
  }
  // GET only, like /healthz.
  EXPECT_EQ(Send(http_port, "HEAD /api/status HTTP/1.1\r\n\r\n").status_line,
            "HTTP/1.1 404 Not Found");
}

// A Prometheus server scrapes the route on loopback and stores its series.
TEST_F(MetricsE2e, APrometheusServerScrapesIt) {
  const std::string prometheus = FindOnPath("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus (Debian's prometheus package) is not installed";
  StartServer();
  const std::uint16_t web_port = FreePort();
  const std::string config = dir.File("prometheus.yml");
  WriteFile(config,
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: krvserv\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(http_port) + "']\n");
  ServerProcess scraper;
  ASSERT_TRUE(
      scraper.StartProgram(prometheus,
                           {"--config.file=" + config, "--storage.tsdb.path=" + dir.File("tsdb"),
                            "--web.listen-address=127.0.0.1:" + std::to_string(web_port)},
                           "Server is ready to receive web requests."))
      << scraper.Log();
  const auto query = [&](const std::string& expression) {
    return Send(web_port, "GET /api/v1/query?query=" + expression +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        .body;
  };
  std::string build;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    build = query("krvserv_build_info");
    if (build.find("\"version\":\"0.1.0\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(build.find("\"version\":\"0.1.0\""), std::string::npos) << build << scraper.Log();
  // The target is up and a histogram came through whole.
  EXPECT_NE(query("up").find("\"value\":["), std::string::npos);
  EXPECT_NE(query("up").find("\"1\"]"), std::string::npos) << query("up");
  EXPECT_NE(query("krvserv_turn_duration_seconds_bucket").find("\"le\":\"+Inf\""),
            std::string::npos);
  EXPECT_EQ(scraper.Stop(), 0) << scraper.Log();
}

}  // namespace
}  // namespace krv::test
