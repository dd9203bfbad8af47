// The control socket's line protocol, between krvctl and the server.
//
// A request is one line of at most kMaxControlLineBytes bytes, the line
// feed included: words separated by spaces, an optional first word "json"
// for a JSON answer, then the command and its arguments:
//
//   status | players | rooms | bans | reload
//   kick CLIENT-ID|ADDR[:PORT] [MOTIVO...]
//   ban ADDR[/PREFIX]|uid:N [DURAÇÃO] [MOTIVO...]
//   unban ADDR[/PREFIX]|uid:N
//
// DURAÇÃO is N followed by s, m, h, d or w; a ban without one has no end.
// MOTIVO is the rest of the line, at most kMaxBanReasonBytes of UTF-8
// without control bytes. The answer is "ok" or "erro" on a line of its
// own, then the body (a table or text, or one JSON document), and the
// server closes the connection after it.
//
// Pure functions over bytes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bans/ban_list.h"

namespace krv {

inline constexpr std::size_t kMaxControlLineBytes = 1024;

enum class ControlVerb { kStatus, kPlayers, kRooms, kKick, kBan, kUnban, kBans, kReload };

struct ControlRequest {
  ControlVerb verb = ControlVerb::kStatus;
  bool json = false;
  // kick: a client id, or an address with or without its port.
  std::int32_t client_id = -1;
  sockaddr_in address{};
  bool any_port = false;
  // ban, unban
  BanTarget target;
  std::int64_t duration = 0;  // seconds; 0: no end
  std::string reason;         // kick, ban
};

// The request of one line (without its line feed). False with the reason
// in `error` for anything malformed.
bool ParseControlLine(std::string_view line, ControlRequest& request, std::string& error);

struct ControlReply {
  bool ok = true;
  std::string body;  // ends with a line feed unless empty
  // When set, the body is this function's text instead: a long listing is
  // rendered by the thread that writes it to the socket, not by the one
  // that gathered its rows.
  std::function<std::string()> render;
};

// An error reply: the message as a line, or {"ok":false,"error":...}.
ControlReply ControlError(bool json, const std::string& message);
// What goes on the socket: "ok\n" or "erro\n", then the body (rendered
// now when the reply carries a render function).
std::string ControlReplyText(const ControlReply& reply);

}  // namespace krv
