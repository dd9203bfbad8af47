// RPC dispatch by exact, case-sensitive name. Names the server itself sends
// are not accepted from clients and fall through to "unhandled RPC".

#include "lobby/internal.h"
#include "log/log.h"

namespace krv {

void HandleRpc(ServerCtx& ctx, Peer& peer, const Msg& msg, const std::string& name, R& reader) {
  (void)msg;
  if (name == "ClientLogin") return HandleClientLogin(ctx, peer, reader);
  if (name == "PlayerStatus") return HandlePlayerStatus(ctx, peer, reader);
  if (name == "PlayerStatusByPlatformID") return HandlePlayerStatusByPlatformID(ctx, peer, reader);
  if (name == "JPR") return HandleJpr(ctx, peer, reader);
  if (name == "ClientJoinQueue") return HandleClientJoinQueue(ctx, peer, reader);
  if (name == "ClientLeaveQueue") return HandleClientLeaveQueue(ctx, peer);
  if (name == "LPR") return HandleLpr(ctx, peer);
  if (name == "ClientRejoin") return HandleClientRejoin(ctx, peer, reader);
  if (name == "FavoriteOptionsChanged") return HandleFavoriteOptionsChanged(ctx, peer, reader);
  if (name == "MapPreferencesChanged") return HandleMapPreferencesChanged(ctx, peer, reader);
  if (name == "DebugEndMatch") return HandleDebugEndMatch(ctx);
  if (HandleSelectionRpc(ctx, peer, name, reader)) return;
  LogDetail("unhandled RPC %s", name.c_str());
}

}  // namespace krv
