// The HTTP account service: one listening TCP socket and one thread of its
// own that reads many connections at once (one poll over the listener and
// every open connection) and handles their requests one at a time, in the
// order they became complete, one request per connection. It serves the
// web page, its style sheet and script, a status document, the metrics
// text and the account registration API, rate-limited per client address.
// The main thread constructs, configures, starts, stops and destroys it;
// between Start and Stop it only asks for a new reading of the page file
// (RequestPageReload, on SIGHUP) and reads the thread's progress for the
// watchdog (LoopTurns, Running). The thread notices a stop request within
// 200 ms, whatever its connections are doing. What it shares with the
// lobby thread: the lobby's figures, which it only reads, and the bans in
// force, which the lobby thread publishes (shared_bans.h). Its own rate
// limits and registration budget are its thread's, under their lock, on
// the server's one monotonic clock (clock/clock.h).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "bans/shared_bans.h"
#include "http_server/http_request.h"
#include "http_server/http_response.h"
#include "http_server/registration_budget.h"
#include "metrics/metrics.h"
#include "web_assets/web_assets.h"

namespace krv {

class HttpServer {
 public:
  // Per-address token bucket of the account API.
  struct RateBucket {
    double tokens = 5.0;
    double last_refill = 0;  // monotonic seconds; 0 = not yet set
    std::int32_t strikes = 0;
    double blocked_until = 0;
  };

  // Never fails. `bind_address` is IPv4 or IPv6 text ("::" listens on
  // both families). With an empty web-file path the page file is looked
  // for among a few fixed candidate paths. `trusted_proxies` are IPv4 or
  // IPv6 addresses whose connections name their client in X-Forwarded-For.
  // `per_subnet` caps the connections open from one /24 (IPv6: /48), the
  // trusted proxies aside.
  HttpServer(std::string bind_address, std::uint16_t port, std::string accounts_file,
             std::string web_file, const std::vector<std::string>& trusted_proxies = {},
             std::size_t per_subnet = kDefaultConnectionsPerSubnet);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The lobby's figures for the metrics route; without them (null, the
  // default) the route shows the HTTP side only. Must be called before
  // Start; the figures must outlive the server.
  void ShowLobbyMetrics(const LobbyMetrics* lobby) { lobby_metrics = lobby; }
  // The build's version and commit, for the metrics route and the status
  // document. Must be called before Start.
  void ShowBuild(std::string version_number, std::string commit) {
    build_version = std::move(version_number);
    build_commit = std::move(commit);
  }

  // The bans in force: every request from a banned address (behind a
  // trusted proxy, the client it names) is answered 403. Must be called
  // before Start; the bans must outlive the server. Without them (null, the
  // default) nobody is refused.
  void UseBans(const SharedBans* bans) { shared_bans = bans; }
  // The page file the server would serve at "/" (empty: the built-in page).
  const std::string& PageFile() const { return web_file; }

  // Turns of the HTTP thread's loop so far: a count that keeps growing,
  // at least every 200 ms, while the thread makes progress; for the
  // watchdog, from any thread.
  std::uint64_t LoopTurns() const { return loop_turns.load(std::memory_order_relaxed); }
  bool Running() const { return thread.joinable() && !stop_requested.load(); }

  // Most connections open from one /24 (IPv6: /48) unless told otherwise.
  static constexpr std::size_t kDefaultConnectionsPerSubnet = 32;

  // Loads the accounts, then listens and starts the thread. On failure
  // returns false with the reason in `error` and leaves no socket open.
  // The connection cap is set here from the descriptor limit.
  bool Start(std::string& error);
  // Ends the thread, closing every connection unanswered, and closes the
  // socket. Safe at any time, also more than once.
  void Stop();

  // Asks the HTTP thread to read the page file again (and, when no page
  // file was configured, to look for one again among the candidates); the
  // thread does it within 200 ms, between two requests. Safe from any
  // thread at any time; without a running thread it does nothing.
  void RequestPageReload() { page_reload_requested.store(true); }

  // The answer to one complete request from the connection's address
  // `peer`, counted for the metrics route under its route's name. Runs the
  // account API (and its file writes) for a registration; must be called
  // from one thread at a time.
  HttpResponse Respond(const HttpRequest& request, const std::string& peer);

  // Counts an answer the request reader gave before any route was chosen.
  void CountUnroutedAnswer(std::int32_t status);

  // Takes one token of the address's bucket. When refused, `retry_after`
  // holds the seconds the client should wait.
  bool AllowAccountRequest(const std::string& peer, std::int32_t& retry_after);

  // Registrations one network (NetworkKey: a /24, an IPv6 /48) may make a
  // day; must be called before Start.
  void SetRegistrationsPerNetworkDay(std::uint32_t per_day) {
    registration_budget.per_day = per_day;
  }
  // Whether `network` has a registration left today; when not,
  // `retry_after` holds the seconds until it has. ChargeRegistrationTo
  // spends one, for a registration that succeeded.
  bool AllowRegistrationFrom(const std::string& network, std::int32_t& retry_after);
  void ChargeRegistrationTo(const std::string& network);

 private:
  void Run();
  HttpResponse ServePage(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeBuiltInPage(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeStyles(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeScript(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeHealth(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeMetrics(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeStatus(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeIcon(const HttpRequest& request, const std::string& peer);
  HttpResponse ServeAccountRequest(const HttpRequest& request, const std::string& peer);
  // Whether the request comes from a banned address.
  bool FromBannedAddress(const HttpRequest& request, const std::string& peer) const;
  // Reads the page file into `page` (the built-in page when there is none
  // or it cannot be read, with a warning for the latter), `reload` saying
  // whether a SIGHUP asked for it.
  void LoadPage(bool reload);

  std::string bind_address;
  std::uint16_t port;
  AccountStore account_store;
  std::string configured_web_file;  // --web-file; empty: look for one
  std::string web_file;             // the page file in use; empty: built-in
  // The page served at "/": read by Start and again on each reload request,
  // touched by the HTTP thread only once it runs.
  bool page_from_file = false;
  WebDocument page;
  std::atomic<bool> page_reload_requested{false};
  std::set<std::string> trusted_proxies;  // canonical address text
  std::size_t per_subnet;
  std::size_t connection_cap = 0;  // set by Start
  int listen_fd = -1;
  std::atomic<bool> stop_requested{false};
  std::atomic<std::uint64_t> loop_turns{0};
  std::thread thread;
  std::mutex rate_mutex;
  std::map<std::string, RateBucket> rate_buckets;
  RegistrationBudget registration_budget;  // guarded by rate_mutex too
  const LobbyMetrics* lobby_metrics = nullptr;
  const SharedBans* shared_bans = nullptr;
  std::string build_version;
  std::string build_commit;
  // Touched by the thread that calls Respond only.
  HttpRequestCounts http_requests;
  HttpRequestDurations http_durations;
  // Touched by the HTTP thread only.
  HttpConnectionRefusals refusals;
  double started_at = 0;  // seconds since the Unix epoch
  std::chrono::steady_clock::time_point started_steady;
};

// The address the service listens on for `text` and `port`: IPv4 text on
// IPv4 only, IPv6 text on IPv6 ("::" also takes IPv4 clients). False for
// any other text (a host name, say).
bool HttpListenAddress(const std::string& text, std::uint16_t port, sockaddr_storage& addr,
                       socklen_t& length);

// The bucket arithmetic at monotonic time `now`: continuous refill of one
// token per 10 seconds up to 5, one token per request, and a 75-second
// block after five refusals.
bool TakeRateToken(HttpServer::RateBucket& bucket, double now, std::int32_t& retry_after);

}  // namespace krv
