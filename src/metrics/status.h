// The status document of GET /api/status: what a community site or chat
// bot shows about the server, as one JSON object, from the same figures as
// the metrics text. It holds counts, the version and the uptime only: no
// nickname, address or id of anyone.
//
//   {"ok":true,"service":"krvserv","version":"0.1.0","commit":"1a2b3c4d5e6f",
//    "uptime_seconds":3600,"players_online":12,"players_queuing":{"1":3,"2":1},
//    "rooms":{"queue":2,"selection":0,"launch":0,"match":1},"matches_begun":40,
//    "registrations":{"can_save":true}}
//
// "registrations" says whether a new account would be saved, and when not
// why ("reason"); it is left out when the HTTP side has no accounts.
//
// "players_queuing" names only the match types with someone queuing, match
// types past the counted ones together under "other". Without the lobby's
// figures the lobby's members are left out.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_store.h"
#include "metrics/metrics.h"

namespace krv {

struct StatusInputs {
  const LobbyMetrics* lobby = nullptr;
  std::string_view version;
  std::string_view commit;
  double uptime_seconds = 0;
  const AccountStorage* storage = nullptr;
};

std::string RenderStatus(const StatusInputs& inputs);

}  // namespace krv
