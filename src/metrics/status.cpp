#include "metrics/status.h"

#include <cmath>
#include <cstdio>

namespace krv {

namespace {

// The build's own texts, escaped all the same.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Starts with a comma, so another member must already stand before it in the object.
void AppendMember(std::string& out, std::string_view key, std::uint64_t value) {
  out += ',';
  AppendJsonString(out, key);
  out += ':';
  out += std::to_string(value);
}

}  // namespace

std::string RenderStatus(const StatusInputs& inputs) {
  std::string out = "{\"ok\":true,\"service\":\"krvserv\",\"version\":";
  AppendJsonString(out, inputs.version);
  out += ",\"commit\":";
  AppendJsonString(out, inputs.commit);
  const double uptime = inputs.uptime_seconds > 0 ? std::floor(inputs.uptime_seconds) : 0;
  AppendMember(out, "uptime_seconds", static_cast<std::uint64_t>(uptime));
  if (inputs.lobby != nullptr) {
    const LobbyMetrics& lobby = *inputs.lobby;
    AppendMember(out, "players_online", Load(lobby.logged_in_clients));
    out += ",\"players_queuing\":{";
    bool first = true;
    for (std::size_t type = 0; type <= kCountedMatchTypes; ++type) {
      const std::uint64_t count = Load(lobby.queuing_by_match_type[type]);
      if (count == 0) continue;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, type < kCountedMatchTypes ? std::to_string(type) : "other");
      out += ':';
      out += std::to_string(count);
    }
    out += "},\"rooms\":{";
    for (std::size_t phase = 0; phase < kRoomPhaseCount; ++phase) {
      if (phase > 0) out += ',';
      AppendJsonString(out, RoomPhaseName(phase));
      out += ':';
      out += std::to_string(Load(lobby.rooms_by_phase[phase]));
    }
    out += '}';
    AppendMember(out, "matches_begun", Load(lobby.matches_begun));
  }
  if (inputs.storage != nullptr) {
    out += ",\"registrations\":{\"can_save\":";
    out += inputs.storage->can_save ? "true" : "false";
    if (!inputs.storage->can_save) {
      out += ",\"reason\":";
      AppendJsonString(out, inputs.storage->reason);
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace krv
