// The server's metrics: the figures it publishes about itself for
// operators (the lobby's, the HTTP service's, the process's), kept as
// relaxed atomics that no lock guards, and their text in the Prometheus
// exposition format, version 0.0.4.
//
// Every figure of LobbyMetrics but one has one writer, the lobby thread,
// which stores it with relaxed order (Bump: a load and a store, never a
// locked add). The exception is `datagrams_sent`, which the send batches
// count where the datagrams leave: on the sender threads when the socket
// threads run (two of them may add at once), so it is only ever added to
// with fetch_add. The HTTP thread only loads the figures. A reader may see
// figures of two neighbouring turns side by side, but each figure is whole.
//
// HttpRequestCounts, HttpRequestDurations and HttpConnectionRefusals belong
// to the HTTP thread alone. Routes come from a fixed set of names, never
// from the request target, and every other label from a fixed list of this
// unit, so the number of series stays bounded whatever clients send.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/process_figures.h"

namespace krv {

// Room phases in the order of their numbers: Queue, Selection, Launch, Match.
inline constexpr std::size_t kRoomPhaseCount = 4;
// Players queuing are counted for match types 0 to 15 one by one; any other
// type a client asked for is counted under "other", so a client cannot make
// series of its own.
inline constexpr std::size_t kCountedMatchTypes = 16;

// Why the peer table turned a datagram away or let an entry go.
enum class PeerTableEvent : std::size_t {
  kNewAddressIgnored,    // a datagram from a new address found no room
  kIdleRemoved,          // an entry that never got or lost its session idled out
  // An entry without a login gave its place to a new address: its address
  // held its share, its /24 did, or the table was full.
  kDisplacedAddressCap,
  kDisplacedSubnetCap,
  kDisplacedTableFull,
  // A logged-in entry gave its place to a new address in a full table: it
  // had been silent for --yield-silence, or its address or /24 held more
  // logged-in entries than its share.
  kDisplacedSilentLogin,
  kDisplacedLoginShare,
  kCount
};
// Why a peer was dropped: sent a Disconnect and let go.
enum class PeerDropReason : std::size_t {
  kReliableTimeout,  // a reliable message went unacknowledged
  kSendOverflow,     // owed too many unacknowledged messages
  kBroadcastOverflow,  // owed too many broadcasts of its room
  kLoginTimeout,     // established, but no login in time
  kSilence,          // sent nothing for too long
  kLoginShare,       // logged in, displaced from a full table as past its share
  kCount
};
// Why a received RPC was not handed on, by the budget that refused it.
enum class RpcIgnoredReason : std::size_t {
  kHeldBytesPerPeer,   // early reliable messages held for one peer
  kHeldBytesAllPeers,  // early reliable messages held for every peer together
  kLoginRate,          // a peer's logins past its allowance
  kBroadcastRate,      // RPCs that reach other players past the sender's allowance
  kDebugRpcsOff,       // debug RPCs without --debug-rpcs
  kCount
};

// One counter per reason; the reason's name is the label value.
template <typename Reason>
struct ReasonCounters {
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Reason::kCount)> counts{};
};

// A histogram of durations with fixed bucket bounds. Counts are kept per
// bucket (not cumulative) by one writer with relaxed stores, so an
// observation costs a handful of loads and stores and no lock.
inline constexpr std::size_t kMaxHistogramBounds = 16;
struct DurationHistogram {
  explicit DurationHistogram(std::span<const double> upper_bounds) : bounds(upper_bounds) {}
  std::span<const double> bounds;  // seconds, ascending, at most kMaxHistogramBounds
  // counts[i] for bounds[i-1] < d <= bounds[i]; counts[bounds.size()] above all.
  std::array<std::atomic<std::uint64_t>, kMaxHistogramBounds + 1> counts{};
  std::atomic<std::uint64_t> sum_nanos{0};
};

// A turn's work, without its wait for datagrams: tens of microseconds idle,
// up to the intake's 5 ms slice under load, more when the loop falls behind.
inline constexpr std::array<double, 13> kTurnSecondsBounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
    0.01,    0.025,  0.05,    0.1,    0.25,  1};
// An HTTP request's handling, from the complete request to its
// answer: microseconds for a page, milliseconds for a registration's write.
inline constexpr std::array<double, 12> kRequestSecondsBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};

struct LobbyMetrics {
  // Gauges: what the lobby holds now.
  std::atomic<std::uint64_t> peers{0};
  std::atomic<std::uint64_t> established_peers{0};
  std::atomic<std::uint64_t> logged_in_clients{0};
  std::array<std::atomic<std::uint64_t>, kRoomPhaseCount> rooms_by_phase{};
  std::atomic<std::uint64_t> rejoin_seats{0};
  std::atomic<std::uint64_t> socket_work_on_threads{0};  // 1 while the socket threads do it
  // Counters since start.
  std::atomic<std::uint64_t> matches_begun{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_rate_limited{0};
  std::atomic<std::uint64_t> datagrams_banned{0};  // from banned addresses, dropped unread
  std::atomic<std::uint64_t> reliable_retransmissions{0};
  // Changes of hands of the socket work in auto, each way.
  std::atomic<std::uint64_t> socket_work_to_threads{0};
  std::atomic<std::uint64_t> socket_work_to_lobby_thread{0};
  ReasonCounters<PeerDropReason> peers_dropped;
  ReasonCounters<PeerTableEvent> peer_table_events;
  ReasonCounters<RpcIgnoredReason> rpcs_ignored;
  // Gauge: connected players in queuing rooms by match type, the last for
  // every type past kCountedMatchTypes.
  std::array<std::atomic<std::uint64_t>, kCountedMatchTypes + 1> queuing_by_match_type{};
  DurationHistogram turn_seconds{kTurnSecondsBounds};
};

// For the single writer: a plain increment made visible to readers. A
// figure that more than one thread adds to (`datagrams_sent`) must use
// fetch_add instead.
inline void Bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
inline void Set(std::atomic<std::uint64_t>& gauge, std::uint64_t value) {
  gauge.store(value, std::memory_order_relaxed);
}
// For any reader: the figure as last stored; no order with other figures.
inline std::uint64_t Load(const std::atomic<std::uint64_t>& figure) {
  return figure.load(std::memory_order_relaxed);
}
template <typename Reason>
void Bump(ReasonCounters<Reason>& counters, Reason reason, std::uint64_t by = 1) {
  Bump(counters.counts[static_cast<std::size_t>(reason)], by);
}
template <typename Reason>
void Set(ReasonCounters<Reason>& counters, Reason reason, std::uint64_t value) {
  Set(counters.counts[static_cast<std::size_t>(reason)], value);
}
// For the single writer of the histogram.
void Observe(DurationHistogram& histogram, double seconds);

// "queue", "selection", "launch", "match".
std::string_view RoomPhaseName(std::size_t phase);
// The label value of a reason.
std::string_view ReasonName(PeerTableEvent reason);
std::string_view ReasonName(RpcIgnoredReason reason);
std::string_view ReasonName(PeerDropReason reason);

// Answered HTTP requests by route name and status.
using HttpRequestCounts = std::map<std::pair<std::string, std::int32_t>, std::uint64_t>;
// Their handling time by route name (kRequestSecondsBounds).
using HttpRequestDurations = std::map<std::string, DurationHistogram, std::less<>>;
void ObserveRequest(HttpRequestDurations& durations, std::string_view route, double seconds);

// HTTP connections turned away at a cap, or closed to make room for a
// newcomer; the HTTP thread's alone, like HttpRequestCounts.
struct HttpConnectionRefusals {
  std::uint64_t displaced = 0;       // closed unanswered for a newcomer
  std::uint64_t address_cap = 0;     // newcomer turned away: its address is full
  std::uint64_t subnet_cap = 0;      // ... its /24 (IPv6: /48) is full
  std::uint64_t connection_cap = 0;  // ... every slot is being answered
};

struct MetricsInputs {
  const LobbyMetrics* lobby = nullptr;  // null: the lobby's figures are left out
  const HttpRequestCounts* http_requests = nullptr;
  const HttpRequestDurations* http_durations = nullptr;
  const HttpConnectionRefusals* http_refusals = nullptr;
  std::uint64_t accounts = 0;
  std::uint64_t account_save_failures = 0;
  std::uint64_t log_lines_suppressed = 0;  // left out by the log's budgets
  double process_start_time = 0;  // seconds since the Unix epoch
  ProcessFigures process;
  std::string_view version;  // "0.1.0"
  std::string_view commit;   // "1a2b3c4d5e6f", "…-dirty" or empty
};

// The whole exposition, each family with its "# HELP" and "# TYPE" lines.
std::string RenderMetrics(const MetricsInputs& inputs);

// The Content-Type of that text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace krv
