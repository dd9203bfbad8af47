// Figures the server publishes about itself for operators, and their text in
// the Prometheus exposition format, version 0.0.4.
//
// LobbyMetrics has one writer, the main thread, which stores every figure
// with relaxed order (a counter is bumped by a load and a store, never a
// locked add); the HTTP thread only loads them. A reader may see figures of
// two neighbouring turns side by side, but each figure is whole. Nothing
// else is shared between the threads and no lock is taken.
//
// HttpRequestCounts belongs to the HTTP thread alone. Its routes come from a
// fixed set of names, never from the request target, so the number of series
// stays bounded whatever clients send.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace krv {

// Room phases in the order of their numbers: Queue, Selection, Launch, Match.
inline constexpr std::size_t kRoomPhaseCount = 4;
// Why a newcomer took a peer entry's place: the cap of its address, the cap
// of its /24, the table's capacity.
inline constexpr std::size_t kDisplacedReasonCount = 3;

struct LobbyMetrics {
  // Gauges: what the lobby holds now.
  std::atomic<std::uint64_t> peers{0};
  std::atomic<std::uint64_t> established_peers{0};
  std::atomic<std::uint64_t> logged_in_clients{0};
  std::array<std::atomic<std::uint64_t>, kRoomPhaseCount> rooms_by_phase{};
  std::atomic<std::uint64_t> rejoin_seats{0};
  // Counters since start.
  std::atomic<std::uint64_t> matches_begun{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_rate_limited{0};
  std::atomic<std::uint64_t> reliable_retransmissions{0};
  std::atomic<std::uint64_t> peers_dropped{0};
  std::array<std::atomic<std::uint64_t>, kDisplacedReasonCount> peer_table_displaced{};
  // RPCs ignored, by reason: a peer's logins past its allowance, RPCs that
  // broadcast past the sender's allowance, and debug RPCs without
  // --debug-rpcs.
  std::atomic<std::uint64_t> rpcs_ignored_login_rate{0};
  std::atomic<std::uint64_t> rpcs_ignored_broadcast_rate{0};
  std::atomic<std::uint64_t> rpcs_ignored_debug_off{0};
};

// For the single writer: a plain increment made visible to readers.
inline void Bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
inline void Set(std::atomic<std::uint64_t>& gauge, std::uint64_t value) {
  gauge.store(value, std::memory_order_relaxed);
}

// Answered HTTP requests by route name and status.
using HttpRequestCounts = std::map<std::pair<std::string, std::int32_t>, std::uint64_t>;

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
  const HttpConnectionRefusals* http_refusals = nullptr;
  std::uint64_t accounts = 0;
  double process_start_time = 0;  // seconds since the Unix epoch
};

// The whole exposition, each family with its "# HELP" and "# TYPE" lines.
std::string RenderMetrics(const MetricsInputs& inputs);

// The Content-Type of that text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace krv
