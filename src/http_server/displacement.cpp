#include "http_server/displacement.h"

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

// True when `a` has made less progress than `b`. A lingering connection has
// had its answer and is only waiting to close, so it goes before any that
// is still reading.
bool LessProgress(const HttpConnection& a, const HttpConnection& b) {
  const bool a_lingers = a.phase == ConnectionPhase::Lingering;
  const bool b_lingers = b.phase == ConnectionPhase::Lingering;
  if (a_lingers != b_lingers) return a_lingers;
  if (a.last_heard != b.last_heard) return a.last_heard < b.last_heard;
  return a.reader.received.size() < b.reader.received.size();
}

}  // namespace

bool Displaceable(const HttpConnection& connection) {
  return connection.fd >= 0 && connection.phase != ConnectionPhase::Writing &&
         connection.seen_by_poll;
}

std::optional<std::size_t> ChooseDisplaced(const std::vector<HttpConnection>& connections,
                                           CapScope scope, const std::string& key) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const HttpConnection& connection = connections[i];
    if (!Displaceable(connection)) continue;
    if (!InScope(connection, scope, key)) continue;
    if (!chosen || LessProgress(connection, connections[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace krv
