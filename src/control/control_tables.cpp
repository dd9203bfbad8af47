#include "control/control_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "accounts/json.h"
#include "metrics/metrics.h"

namespace krv {

namespace {

// Columns padded to the widest cell, counted in characters (the headers
// carry accented letters) and two spaces apart; the last is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  const auto width = [](const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xc0u) != 0x80u;
    return count;
  };
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - width(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds > 0 ? seconds : 0.0);
  return text;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  out += JsonEscape(text);
  out += '"';
  return out;
}

std::string JsonPhase(int phase) {
  return phase < 0 ? "null" : JsonText(std::string(RoomPhaseName(static_cast<std::size_t>(phase))));
}

}  // namespace

std::string DurationText(double seconds) {
  const auto whole = static_cast<long long>(seconds > 0 ? std::floor(seconds) : 0);
  char text[48];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%llds", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else if (whole < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, whole % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", whole / 86400, whole % 86400 / 3600);
  }
  return text;
}

std::string PhaseText(int phase) {
  static const char* const kNames[] = {"fila", "seleção", "lançamento", "partida"};
  return phase >= 0 && phase < 4 ? kNames[phase] : "-";
}

std::string RenderPlayers(const std::vector<PlayerRow>& rows, bool json) {
  if (json) {
    std::string out = "{\"ok\":true,\"players\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PlayerRow& row = rows[i];
      if (i > 0) out += ',';
      out += "{\"client_id\":" + std::to_string(row.client_id) +
             ",\"uid\":" + std::to_string(row.uid) + ",\"address\":" + JsonText(row.address) +
             ",\"room_id\":" + (row.room_id < 0 ? "null" : std::to_string(row.room_id)) +
             ",\"phase\":" + JsonPhase(row.phase) +
             ",\"online_seconds\":" + Seconds(row.online_seconds) +
             ",\"silent_seconds\":" + Seconds(row.silent_seconds) + "}";
    }
    return out + "]}\n";
  }
  std::vector<std::vector<std::string>> table = {
      {"CLIENTE", "UID", "ENDEREÇO", "SALA", "FASE", "ONLINE", "SILÊNCIO"}};
  for (const PlayerRow& row : rows) {
    table.push_back({std::to_string(row.client_id), std::to_string(row.uid), row.address,
                     row.room_id < 0 ? "-" : std::to_string(row.room_id), PhaseText(row.phase),
                     DurationText(row.online_seconds), Seconds(row.silent_seconds) + "s"});
  }
  return Table(table) + std::to_string(rows.size()) + " jogador(es)\n";
}

std::string RenderRooms(const std::vector<RoomRow>& rows, bool json) {
  if (json) {
    std::string out = "{\"ok\":true,\"rooms\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RoomRow& row = rows[i];
      if (i > 0) out += ',';
      out += "{\"id\":" + std::to_string(row.id) + ",\"match_type\":" +
             std::to_string(row.match_type) + ",\"phase\":" + JsonPhase(row.phase) +
             ",\"clients\":[";
      for (std::size_t k = 0; k < row.clients.size(); ++k) {
        if (k > 0) out += ',';
        out += std::to_string(row.clients[k]);
      }
      out += "],\"away\":" + std::to_string(row.away) + ",\"bots\":" + std::to_string(row.bots) +
             ",\"match_size\":" + std::to_string(row.match_size) +
             ",\"phase_seconds\":" + Seconds(row.phase_seconds) + "}";
    }
    return out + "]}\n";
  }
  std::vector<std::vector<std::string>> table = {
      {"SALA", "TIPO", "FASE", "VAGAS", "NA FASE", "CLIENTES"}};
  for (const RoomRow& row : rows) {
    std::string seats = std::to_string(row.clients.size()) + "+" + std::to_string(row.bots) +
                        " bots/" + std::to_string(row.match_size);
    if (row.away > 0) seats += " (" + std::to_string(row.away) + " fora)";
    std::string clients;
    for (const std::int32_t id : row.clients) {
      if (!clients.empty()) clients += ',';
      clients += std::to_string(id);
    }
    table.push_back({std::to_string(row.id), std::to_string(row.match_type), PhaseText(row.phase),
                     seats, DurationText(row.phase_seconds), clients.empty() ? "-" : clients});
  }
  return Table(table) + std::to_string(rows.size()) + " sala(s)\n";
}

std::string RenderBans(const std::vector<Ban>& bans, std::int64_t now, bool json) {
  std::vector<const Ban*> shown;
  for (const Ban& ban : bans) {
    if (!BanExpired(ban, now)) shown.push_back(&ban);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Ban* a, const Ban* b) {
    if ((a->expires == 0) != (b->expires == 0)) return b->expires == 0;
    return a->expires < b->expires;
  });
  if (json) {
    std::string out = "{\"ok\":true,\"bans\":[";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Ban& ban = *shown[i];
      if (i > 0) out += ',';
      out += "{\"target\":" + JsonText(BanTargetText(ban.target)) +
             ",\"created\":" + JsonText(UtcTimeText(ban.created)) + ",\"expires\":" +
             (ban.expires == 0 ? "null" : JsonText(UtcTimeText(ban.expires))) +
             ",\"seconds_left\":" +
             (ban.expires == 0 ? "null" : std::to_string(ban.expires - now)) +
             ",\"reason\":" + JsonText(ban.reason) + "}";
    }
    return out + "]}\n";
  }
  std::vector<std::vector<std::string>> table = {{"ALVO", "ATÉ", "RESTA", "CRIADO", "MOTIVO"}};
  for (const Ban* ban : shown) {
    const bool endless = ban->expires == 0;
    table.push_back({BanTargetText(ban->target), endless ? "sem fim" : UtcTimeText(ban->expires),
                     endless ? "-" : DurationText(static_cast<double>(ban->expires - now)),
                     UtcTimeText(ban->created), ban->reason.empty() ? "-" : ban->reason});
  }
  return Table(table) + std::to_string(shown.size()) + " ban(s)\n";
}

}  // namespace krv
