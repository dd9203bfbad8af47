// Routing and the account API in process: every row of the route table, the
// account API's answers in order, and the client address a trusted proxy
// names. The server is never started: no socket, no thread, its accounts
// file in a scratch directory.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/crypto.h"
#include "http_fixture.h"
#include "http_server/http_server.h"
#include "metrics/metrics.h"
#include "bans/shared_bans.h"

namespace krv::test {
namespace {

const std::string kHtml = "text/html; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kCreated = "{\"ok\":true}";

std::string Source(const std::string& name) { return ReadFile(KRV_SOURCE_DIR "/src/html/" + name); }
std::string Verifier(const std::string& token) { return HexLower(Sha256Hash(token)); }
std::string Body(const std::string& nickname) {
  return "{\"apelido\":\"" + nickname + "\",\"verifier\":\"" + Verifier(nickname) + "\"}";
}
std::string ErrorBody(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}";
}

HttpRequest Request(std::string method, std::string path,
                    std::map<std::string, std::string> headers = {}, std::string body = "") {
  return HttpRequest{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

HttpRequest Registration(const std::string& nickname,
                         std::map<std::string, std::string> headers = {}) {
  headers.emplace("content-type", "application/json");
  return Request("POST", "/api/accounts", std::move(headers), Body(nickname));
}

struct Expected {
  std::int32_t status;
  std::string content_type;
  std::string body;
  std::string extra_headers = "";
};

void ExpectResponse(const HttpResponse& response, const Expected& expected) {
  EXPECT_EQ(response.status, expected.status);
  EXPECT_EQ(response.content_type, expected.content_type);
  EXPECT_EQ(response.body, expected.body);
  EXPECT_EQ(response.extra_headers, expected.extra_headers);
  EXPECT_EQ(response.content_security_policy, kDefaultPolicy);
}

class RespondTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A page file that does not exist: the built-in page with the default
  // policy is served.
  HttpServer server{"127.0.0.1", 1, dir.File("accounts.json"), dir.File("none.html"),
                    {"127.0.0.9", "10.1.2.3", "2001:0db8:0::9"}};
};

TEST_F(RespondTest, EveryRowOfTheRouteTable) {
  const std::string page = Source("index.html");
  ASSERT_FALSE(page.empty());
  const Expected not_allowed{405, kJson, ErrorBody("método não permitido"), "Allow: POST\r\n"};
  const Expected not_found{404, kText, "not found"};
  struct Row {
    std::string method;
    std::string path;
    Expected expected;
  };
  const std::vector<Row> rows = {
      {"GET", "/", {200, kHtml, page}},
      {"HEAD", "/", {200, kHtml, page}},
      {"GET", "/index.html", {200, kHtml, page}},
      {"HEAD", "/index.html", {200, kHtml, page}},
      {"GET", "/contas", {200, kHtml, page}},
      {"HEAD", "/contas", {200, kHtml, page}},
      {"GET", "/static/style.css", {200, "text/css; charset=utf-8", Source("style.css")}},
      {"GET", "/static/app.js", {200, "application/javascript; charset=utf-8", Source("app.js")}},
      {"GET", "/healthz", {200, kJson, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":0}"}},
      {"GET", "/api/accounts", not_allowed},
      {"HEAD", "/api/accounts", not_allowed},
      {"DELETE", "/api/accounts", not_allowed},
      {"post", "/api/accounts", not_allowed},
      // HEAD is served for the pages only.
      {"HEAD", "/static/style.css", not_found},
      {"HEAD", "/static/app.js", not_found},
      {"HEAD", "/healthz", not_found},
      {"HEAD", "/metrics", not_found},
      {"POST", "/metrics", not_found},
      {"GET", "/metrics/", not_found},
      {"POST", "/", not_found},
      {"POST", "/healthz", not_found},
      {"DELETE", "/", not_found},
      {"get", "/", not_found},
      {"GET", "/?x=1", not_found},
      {"GET", "/static/app.js?v=2", not_found},
      {"GET", "/contas/", not_found},
      {"GET", "/%69ndex.html", not_found},
      {"GET", "/static/../healthz", not_found},
      {"POST", "/favicon.ico", not_found},
      {"GET", "/favicon.png", not_found},
      {"GET", "", not_found},
  };
  // The icon browsers ask for on every visit, so that they log no 404.
  for (const char* method : {"GET", "HEAD"}) {
    const HttpResponse icon = server.Respond(Request(method, "/favicon.ico"), "127.0.0.1");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.content_type, "image/svg+xml");
    EXPECT_EQ(icon.body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << icon.body;
    EXPECT_EQ(icon.extra_headers, "Cache-Control: max-age=86400\r\n");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    ExpectResponse(server.Respond(Request(row.method, row.path), "127.0.0.1"), row.expected);
  }
}

// The account API's steps in order, one request after another from a few
// addresses: what each answers, and what the registry holds after.
TEST_F(RespondTest, TheAccountApiInOrder) {
  const Expected created{201, kJson, kCreated};
  const Expected members{400, kJson, ErrorBody("envie somente apelido e verifier")};
  const Expected media{415, kJson, ErrorBody("Content-Type application/json é obrigatório")};
  const Expected limited{429, kJson, ErrorBody("muitas tentativas; aguarde"),
                         "Retry-After: 10\r\n"};
  HttpRequest no_type = Registration("semtipo");
  no_type.headers.erase("content-type");
  HttpRequest text_type = Registration("texto", {{"content-type", "text/json"}});
  HttpRequest charset =
      Registration("comcharset", {{"content-type", "Application/JSON; charset=UTF-8"}});
  HttpRequest third_member = Registration("x");
  third_member.body = "{\"apelido\":\"abc\",\"verifier\":\"" + Verifier("a") + "\",\"t\":\"\"}";
  HttpRequest short_name = Registration("ab");
  struct Step {
    HttpRequest request;
    std::string peer;
    Expected expected;
  };
  const std::vector<Step> steps = {
      {Registration("Mestre_X"), "127.0.1.1", created},
      {Registration("mestre_x"), "127.0.1.1", {409, kJson, ErrorBody("apelido já cadastrado")}},
      {short_name, "127.0.1.1", {400, kJson, ErrorBody("apelido ou verifier inválido")}},
      {third_member, "127.0.1.1", members},
      {no_type, "127.0.1.1", media},
      // Five tokens spent, malformed requests included.
      {Registration("sexto"), "127.0.1.1", limited},
      {text_type, "127.0.1.2", media},
      {charset, "127.0.1.2", created},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.peer + " " + step.request.body);
    ExpectResponse(server.Respond(step.request, step.peer), step.expected);
  }
  ExpectResponse(server.Respond(Request("GET", "/healthz"), "127.0.0.1"),
                 {200, kJson, "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":2}"});
}

// Every answer is counted under the route of its row, or "other", never
// under the target the client sent; the lobby's figures are shown as they
// stand; a scrape counts itself only once answered.
TEST_F(RespondTest, MetricsCountAnswersByRouteAndShowTheLobbysFigures) {
  const double before = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  HttpServer fresh{"127.0.0.1", 1, dir.File("fresh.json"), dir.File("none.html")};
  LobbyMetrics lobby;
  Set(lobby.peers, 3);
  Set(lobby.rooms_by_phase[1], 1);
  Bump(lobby.matches_begun, 2);
  fresh.ShowLobbyMetrics(&lobby);

  fresh.Respond(Request("GET", "/healthz"), "127.0.0.1");
  fresh.Respond(Request("GET", "/healthz"), "127.0.0.1");
  fresh.Respond(Request("HEAD", "/healthz"), "127.0.0.1");
  fresh.Respond(Request("GET", "/x?secret=1"), "127.0.0.1");
  fresh.Respond(Request("GET", "/robots.txt"), "127.0.0.1");
  fresh.Respond(Request("GET", "/api/accounts"), "127.0.0.1");
  fresh.Respond(Registration("metrica"), "127.0.0.1");
  fresh.CountUnroutedAnswer(431);

  const HttpResponse first = fresh.Respond(Request("GET", "/metrics"), "127.0.0.1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.extra_headers, "");
  EXPECT_EQ(first.content_security_policy, kDefaultPolicy);
  for (const char* line : {
           "krvserv_http_requests_total{route=\"/healthz\",status=\"200\"} 2\n",
           "krvserv_http_requests_total{route=\"/healthz\",status=\"404\"} 1\n",
           "krvserv_http_requests_total{route=\"other\",status=\"404\"} 2\n",
           "krvserv_http_requests_total{route=\"other\",status=\"431\"} 1\n",
           "krvserv_http_requests_total{route=\"/api/accounts\",status=\"405\"} 1\n",
           "krvserv_http_requests_total{route=\"/api/accounts\",status=\"201\"} 1\n",
           "krvserv_accounts 1\n",
           "krvserv_peers 3\n",
           "krvserv_rooms{phase=\"selection\"} 1\n",
           "krvserv_matches_begun_total 2\n",
       }) {
    EXPECT_NE(first.body.find(line), std::string::npos) << line << first.body;
  }
  for (const char* absent : {"secret", "robots", "/metrics"}) {
    EXPECT_EQ(first.body.find(absent), std::string::npos) << absent;
  }
  const std::string start_line = "\nprocess_start_time_seconds ";
  const std::size_t at = first.body.find(start_line);
  ASSERT_NE(at, std::string::npos);
  const double started = std::stod(first.body.substr(at + start_line.size()));
  EXPECT_GE(started, before - 1);
  EXPECT_LE(started, before + 60);

  Set(lobby.peers, 4);
  const HttpResponse second = fresh.Respond(Request("GET", "/metrics"), "127.0.0.1");
  EXPECT_NE(second.body.find("krvserv_peers 4\n"), std::string::npos);
  EXPECT_NE(
      second.body.find("krvserv_http_requests_total{route=\"/metrics\",status=\"200\"} 1\n"),
      std::string::npos);
}

// From a trusted proxy the rate limit charges the last X-Forwarded-For
// entry, which must be an IPv4 or IPv6 address; from anyone else the header
// is ignored.
TEST_F(RespondTest, ATrustedProxyNamesTheClient) {
  const Expected bad{400, kText, "bad request"};
  const std::vector<std::string> bad_headers = {
      "", "client", "10.0.0.1, ", "10.0.0.1,", "10.0.0.256", "010.0.0.1", "[::1]",
      "fe80::1%eth0", "2001:db8::1:80:", "10.0.0.1 10.0.0.2", "10.0.0.1;", "10.0.0.1:80",
  };
  for (const std::string& value : bad_headers) {
    SCOPED_TRACE(value);
    ExpectResponse(server.Respond(Registration("bad", {{"x-forwarded-for", value}}), "127.0.0.9"),
                   bad);
  }
  ExpectResponse(server.Respond(Registration("none"), "127.0.0.9"), bad);
  // The other routes do not need a client address and are served as usual.
  EXPECT_EQ(server.Respond(Request("GET", "/healthz"), "127.0.0.9").status, 200);

  // Five from each client the proxy names; the earlier, client-written
  // entries change nothing.
  int n = 0;
  for (const std::string client : {"192.0.2.1", "192.0.2.2"}) {
    for (int i = 0; i < 5; ++i) {
      const std::string chain = "6.6.6." + std::to_string(i) + " ,\t" + client + " ";
      EXPECT_EQ(server.Respond(Registration("user" + std::to_string(++n),
                                            {{"x-forwarded-for", chain}}),
                               "127.0.0.9")
                    .status,
                201)
          << client << " " << i;
    }
    EXPECT_EQ(server.Respond(Registration("over", {{"x-forwarded-for", client}}), "10.1.2.3")
                  .status,
              429)
        << "the budget of a client is the same through every trusted proxy";
  }
  // From an untrusted address the header is ignored: whatever its requests
  // claim, they share the sender's own bucket.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.Respond(Registration("direct" + std::to_string(i),
                                          {{"x-forwarded-for", "192.0.2.3"}}),
                             "127.0.0.8")
                  .status,
              201)
        << i;
  }
  EXPECT_EQ(server.Respond(Registration("claims", {{"x-forwarded-for", "192.0.2.4"}}),
                           "127.0.0.8")
                .status,
            429);
}

// An IPv6 client is charged by its /64, whether it comes straight or is
// named by a proxy (itself trusted under any spelling of its address); an
// IPv4 client named in IPv6's mapped form is the IPv4 client.
TEST_F(RespondTest, IPv6ClientsAreChargedByTheirSlash64) {
  int n = 0;
  const auto status = [&](const std::string& peer, const std::string& forwarded) {
    std::map<std::string, std::string> headers;
    if (!forwarded.empty()) headers.emplace("x-forwarded-for", forwarded);
    return server.Respond(Registration("six" + std::to_string(++n), headers), peer).status;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(status("2001:db8:1:2::" + std::to_string(i + 1), ""), 201) << i;
  }
  EXPECT_EQ(status("2001:db8:1:2:ffff:ffff:ffff:ffff", ""), 429);
  EXPECT_EQ(status("2001:db8::9", "2001:db8:1:2::77"), 429);
  EXPECT_EQ(status("2001:db8::9", "2001:db8:1:3::1"), 201);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(status("127.0.0.9", "192.0.2.50"), 201) << i;
  EXPECT_EQ(status("2001:db8::9", "::ffff:192.0.2.50"), 429);
}

TEST_F(RespondTest, BannedAddressesAreRefusedOnEveryRoute) {
  std::vector<Ban> bans(3);
  std::string error;
  ASSERT_TRUE(ParseBanTarget("203.0.113.0/24", bans[0].target, error));
  ASSERT_TRUE(ParseBanTarget("2001:db8:5::/48", bans[1].target, error));
  ASSERT_TRUE(ParseBanTarget("198.51.100.7", bans[2].target, error));
  SharedBans shared;
  shared.Publish(std::make_shared<const BanSet>(CompileBans(bans, 0)));
  server.UseBans(&shared);
  const Expected forbidden{403, kText, "forbidden"};
  for (const char* peer : {"203.0.113.1", "203.0.113.255", "2001:db8:5:1::7", "198.51.100.7"}) {
    SCOPED_TRACE(peer);
    ExpectResponse(server.Respond(Request("GET", "/healthz"), peer), forbidden);
    ExpectResponse(server.Respond(Registration("banido"), peer), forbidden);
  }
  for (const char* peer : {"203.0.114.1", "2001:db8:6::1", "198.51.100.8"}) {
    EXPECT_EQ(server.Respond(Request("GET", "/healthz"), peer).status, 200) << peer;
  }
  // Behind a trusted proxy it is the client the proxy names.
  ExpectResponse(server.Respond(Request("GET", "/healthz", {{"x-forwarded-for", "203.0.113.50"}}),
                                "127.0.0.9"),
                 forbidden);
  EXPECT_EQ(server.Respond(Request("GET", "/healthz", {{"x-forwarded-for", "10.9.9.9"}}),
                           "127.0.0.9")
                .status,
            200);
  // Lifted, the address is served again.
  shared.Publish(std::make_shared<const BanSet>());
  EXPECT_EQ(server.Respond(Request("GET", "/healthz"), "203.0.113.1").status, 200);
}

}  // namespace
}  // namespace krv::test
