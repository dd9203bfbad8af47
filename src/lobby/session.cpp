// Session RPCs: login and player status queries.
#include "lobby/internal.h"

namespace krv {

void HandleClientLogin(ServerCtx&, Peer&, R&) {}
void HandlePlayerStatus(ServerCtx&, Peer&, R&) {}
void HandlePlayerStatusByPlatformID(ServerCtx&, Peer&, R&) {}
void HandleFavoriteOptionsChanged(ServerCtx&, Peer&, R&) {}
void HandleMapPreferencesChanged(ServerCtx&, Peer&, R&) {}

}  // namespace krv
