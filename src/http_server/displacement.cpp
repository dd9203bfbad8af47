#include "http_server/displacement.h"

#include <tuple>

namespace krv {

namespace {

bool InScope(const HttpConnection& connection, CapScope scope, const std::string& key) {
  switch (scope) {
    case CapScope::All: return true;
    case CapScope::Host: return !connection.host_key.empty() && connection.host_key == key;
    case CapScope::Network:
      return !connection.network_key.empty() && connection.network_key == key;
  }
  return false;
}

std::size_t Held(const ConnectionCounts& counts, const std::string& key) {
  if (key.empty()) return 0;  // a trusted proxy's: in no group
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// The groups' part of the order: each larger one first.
using Rank = std::tuple<bool, std::size_t, std::size_t, bool>;

Rank RankOf(const HttpConnection& c, const HeldConnections& held) {
  return std::make_tuple(c.phase == ConnectionPhase::Lingering,
                         Held(held.per_network, c.network_key), Held(held.per_host, c.host_key),
                         c.returning);
}

// True when `a`, of rank `ra`, goes before `b`, of rank `rb`.
bool GoesFirst(const HttpConnection& a, const Rank& ra, const HttpConnection& b, const Rank& rb) {
  if (ra != rb) return ra > rb;
  if (a.last_heard != b.last_heard) return a.last_heard < b.last_heard;
  return a.reader.received.size() < b.reader.received.size();
}

}  // namespace

void NoteDisplaced(DisplacedAddresses& displaced, const std::string& host,
                   HttpClock::time_point now) {
  if (host.empty()) return;
  if (displaced.last.size() >= kMaxReturningAddresses && displaced.last.count(host) == 0) {
    std::erase_if(displaced.last,
                  [&](const auto& entry) { return now - entry.second >= kReturnWindow; });
    if (displaced.last.size() >= kMaxReturningAddresses) displaced.last.clear();
  }
  displaced.last[host] = now;
}

bool Returning(const DisplacedAddresses& displaced, const std::string& host,
               HttpClock::time_point now) {
  const auto it = displaced.last.find(host);
  return it != displaced.last.end() && now - it->second < kReturnWindow;
}

bool Displaceable(const HttpConnection& connection, HttpClock::time_point now) {
  return connection.fd >= 0 && connection.phase != ConnectionPhase::Writing &&
         connection.seen_by_poll && now >= GraceEnds(connection);
}

HttpClock::time_point GraceEnds(const HttpConnection& connection) {
  if (connection.returning) return HttpClock::time_point::min();
  return connection.accepted_at + kNewcomerGrace;
}

std::optional<std::size_t> ChooseDisplaced(const std::vector<HttpConnection>& connections,
                                           HttpClock::time_point now, const HeldConnections& held,
                                           CapScope scope, const std::string& key) {
  std::optional<std::size_t> chosen;
  Rank chosen_rank;  // the chosen one's, looked up once
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const HttpConnection& connection = connections[i];
    if (!Displaceable(connection, now)) continue;
    if (!InScope(connection, scope, key)) continue;
    const Rank rank = RankOf(connection, held);
    if (!chosen || GoesFirst(connection, rank, connections[*chosen], chosen_rank)) {
      chosen = i;
      chosen_rank = rank;
    }
  }
  return chosen;
}

}  // namespace krv
