// The route table: the web page, the built-in page, style sheet and script,
// the health and status documents, the metrics text and the account API.
// Paths are compared byte for byte with the whole request target and
// methods case-sensitively. A new route is one row of the table and one handler.
// Every answer is counted under the path of the row it came from, or under
// "other": never under the target a client sent, so the metrics' series
// stay as few as the rows.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

#include "http_server/client_address.h"
#include "http_server/forwarded_for.h"
#include "http_server/http_server.h"
#include "log/log_budget.h"
#include "metrics/status.h"
#include "web_assets/web_assets.h"

namespace krv {

namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kJsonType = "application/json; charset=utf-8";
// The route name of answers that match no row of the table.
constexpr std::string_view kOtherRoute = "other";

enum MethodBits : unsigned { kGet = 1u, kHead = 2u, kPost = 4u };

unsigned MethodBit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "HEAD") return kHead;
  if (method == "POST") return kPost;
  return 0;
}

void CountAnswer(HttpRequestCounts& counts, std::string_view route, std::int32_t status) {
  ++counts[{std::string(route), status}];
}

}  // namespace

HttpResponse HttpServer::Respond(const HttpRequest& request, const std::string& peer) {
  using Handler = HttpResponse (HttpServer::*)(const HttpRequest&, const std::string&);
  struct Route {
    std::string_view path;
    unsigned methods;
    // Other methods get 405 naming the allowed one, instead of 404.
    const char* allow;
    Handler handler;
  };
  static constexpr Route kRoutes[] = {
      {"/", kGet | kHead, nullptr, &HttpServer::ServePage},
      {"/index.html", kGet | kHead, nullptr, &HttpServer::ServePage},
      {"/contas", kGet | kHead, nullptr, &HttpServer::ServeBuiltInPage},
      {"/static/style.css", kGet, nullptr, &HttpServer::ServeStyles},
      {"/static/app.js", kGet, nullptr, &HttpServer::ServeScript},
      {"/healthz", kGet, nullptr, &HttpServer::ServeHealth},
      {"/metrics", kGet, nullptr, &HttpServer::ServeMetrics},
      {"/api/status", kGet, nullptr, &HttpServer::ServeStatus},
      {"/favicon.ico", kGet | kHead, nullptr, &HttpServer::ServeIcon},
      {"/api/accounts", kPost, "POST", &HttpServer::ServeAccountRequest},
  };
  const auto started = std::chrono::steady_clock::now();
  std::string_view route_name = kOtherRoute;
  HttpResponse response;
  const auto row = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                [&](const Route& route) { return request.path == route.path; });
  if (row != std::end(kRoutes)) route_name = row->path;
  if (FromBannedAddress(request, peer)) {
    response = MakeResponse(403, "text/plain; charset=utf-8", "forbidden");
  } else if (row != std::end(kRoutes) && (MethodBit(request.method) & row->methods) != 0) {
    response = (this->*row->handler)(request, peer);
  } else if (row != std::end(kRoutes) && row->allow != nullptr) {
    response = MakeResponse(405, kJsonType, JsonError("método não permitido"));
    response.extra_headers = std::string("Allow: ") + row->allow + "\r\n";
  } else {
    response = MakeResponse(404, "text/plain; charset=utf-8", "not found");
  }
  CountAnswer(http_requests, route_name, response.status);
  ObserveRequest(http_durations, route_name,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return response;
}

bool HttpServer::FromBannedAddress(const HttpRequest& request, const std::string& peer) const {
  if (shared_bans == nullptr) return false;
  const std::shared_ptr<const BanSet> bans = shared_bans->Current();
  if (bans == nullptr || (bans->ipv4.empty() && bans->ipv6.empty())) return false;
  const auto banned = [&bans](const ClientAddress& address) {
    if (!address.ipv6) {
      const std::uint32_t host = (std::uint32_t{address.bytes[0]} << 24) |
                                 (std::uint32_t{address.bytes[1]} << 16) |
                                 (std::uint32_t{address.bytes[2]} << 8) | address.bytes[3];
      return IsIPv4Banned(*bans, host);
    }
    return IsIPv6Banned(*bans, address.bytes);
  };
  const std::optional<ClientAddress> direct = ParseClientAddress(peer);
  if (direct && banned(*direct)) return true;
  // Behind a trusted proxy, the client is the one the proxy names.
  if (trusted_proxies.count(peer) == 0) return false;
  const auto forwarded = request.headers.find("x-forwarded-for");
  if (forwarded == request.headers.end()) return false;
  const std::optional<ClientAddress> client = LastForwardedAddress(forwarded->second);
  return client && banned(*client);
}

void HttpServer::CountUnroutedAnswer(std::int32_t status) {
  CountAnswer(http_requests, kOtherRoute, status);
}

HttpResponse HttpServer::ServePage(const HttpRequest&, const std::string&) {
  // The page as read at start or at the last reload request: a request
  // costs no file read, and an edit shows once the operator sends SIGHUP.
  if (page_from_file) {
    HttpResponse response = MakeResponse(200, kHtmlType, page.html);
    response.content_security_policy = page.content_security_policy;
    return response;
  }
  return MakeResponse(200, kHtmlType, WebIndexHtml());
}

HttpResponse HttpServer::ServeBuiltInPage(const HttpRequest&, const std::string&) {
  return MakeResponse(200, kHtmlType, WebIndexHtml());
}

HttpResponse HttpServer::ServeStyles(const HttpRequest&, const std::string&) {
  return MakeResponse(200, "text/css; charset=utf-8", WebStylesCss());
}

HttpResponse HttpServer::ServeScript(const HttpRequest&, const std::string&) {
  return MakeResponse(200, "application/javascript; charset=utf-8", WebAppJs());
}

HttpResponse HttpServer::ServeHealth(const HttpRequest&, const std::string&) {
  account_store.Refresh();  // the count of the file as it is now
  return MakeResponse(200, kJsonType,
                      "{\"ok\":true,\"service\":\"krvserv\",\"accounts\":" +
                          std::to_string(account_store.Count()) + "}");
}

HttpResponse HttpServer::ServeMetrics(const HttpRequest&, const std::string&) {
  // This request is counted once answered: a scrape shows the ones before.
  MetricsInputs inputs;
  inputs.log_lines_suppressed = LogLinesSuppressed();
  inputs.lobby = lobby_metrics;
  inputs.http_requests = &http_requests;
  inputs.http_refusals = &refusals;
  account_store.Refresh();
  inputs.accounts = account_store.Count();
  inputs.account_save_failures = account_store.SaveFailures();
  inputs.process_start_time = started_at;
  inputs.http_durations = &http_durations;
  inputs.process = ReadProcessFigures();
  inputs.version = build_version;
  inputs.commit = build_commit;
  return MakeResponse(200, std::string(kMetricsContentType), RenderMetrics(inputs));
}

HttpResponse HttpServer::ServeStatus(const HttpRequest&, const std::string&) {
  StatusInputs inputs;
  inputs.lobby = lobby_metrics;
  inputs.version = build_version;
  inputs.commit = build_commit;
  inputs.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady).count();
  const AccountStorage storage = account_store.Storage();
  inputs.storage = &storage;
  HttpResponse response = MakeResponse(200, kJsonType, RenderStatus(inputs));
  // A public document of counts, which other sites' pages may fetch; no
  // other route is shared with them.
  response.extra_headers = "Access-Control-Allow-Origin: *\r\n";
  return response;
}

HttpResponse HttpServer::ServeIcon(const HttpRequest&, const std::string&) {
  // Browsers ask for it on every visit; an icon stops their 404s. SVG is
  // read by its content type, whatever the name.
  HttpResponse response = MakeResponse(
      200, "image/svg+xml",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
      "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#1f6feb\"/>"
      "<path d=\"M4 3h2v4l4-4h2.5l-4.5 4.5 4.7 5.5h-2.6l-3.4-4-0.7 0.7v3.3h-2z\" fill=\"#fff\"/>"
      "</svg>");
  response.extra_headers = "Cache-Control: max-age=86400\r\n";
  return response;
}

}  // namespace krv
