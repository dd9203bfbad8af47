// The operator's commands that touch the lobby, and the ban list: both
// belong to the lobby thread. The ban list is read from its file at start
// and on every reload, changed by "ban" and "unban" (each change saved to
// the file before it takes effect), and compiled into ctx.bans, with a
// copy published for the HTTP thread. A ban takes effect at once: the
// peers it covers are disconnected and their seats given up, and their
// later datagrams are dropped at the intake. A ban ends at its time, within
// one turn.
//
// The control thread hands requests over through the mailbox; the lobby
// thread runs them in ModerationTurn, once per turn. Every action is logged
// as a warning naming what was done, to whom and by which uid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bans/ban_list.h"
#include "bans/shared_bans.h"
#include "control/control_mailbox.h"
#include "control/control_protocol.h"
#include "lobby/server_ctx.h"

namespace krv {

// The Disconnect reasons a kick and a ban send when the operator gave none.
inline constexpr const char* kKickReason = "Expulso pelo administrador";
inline constexpr const char* kBanReason = "Banido pelo administrador";

struct Moderation {
  std::string ban_path;  // empty: the list is kept in memory only
  std::vector<Ban> bans;  // in force, in the order they were made
  SharedBans* shared = nullptr;  // the HTTP thread's copy; may be null
  // For "status": the build and when the server started (monotonic).
  std::string version;
  std::string commit;
  double started_at = 0;
  // What the last load of the ban file said; empty when it succeeded.
  std::string load_error;
};

// Reads the ban file at wall time `wall_now` (Unix seconds). A file that
// does not load leaves the list in force as it was, with a warning; at
// start that list is empty. False when it did not load. `reload`: asked
// for by SIGHUP or "reload" (the outcome is logged even with no bans).
bool LoadBans(ServerCtx& ctx, Moderation& moderation, std::int64_t wall_now, bool reload);

// Once per turn: the bans whose time came are lifted, then every request
// waiting in the mailbox is run. `reopen` does what SIGHUP does (the
// "reload" command).
void ModerationTurn(ServerCtx& ctx, Moderation& moderation, ControlMailbox& mailbox,
                    std::int64_t wall_now, const std::function<void()>& reopen);

// One request, at the turn's time ctx.now and wall time `wall_now`. The
// listings of players and rooms come as rows with a render function
// (ControlReply::render), for the control thread to turn into text.
ControlReply RunControlRequest(ServerCtx& ctx, Moderation& moderation,
                               const ControlRequest& request, uid_t operator_uid,
                               std::int64_t wall_now, const std::function<void()>& reopen);

}  // namespace krv
