// The end of a peer's session, and the drop of a peer that timed out: the
// two ways the server forgets what it knew of a peer.
#pragma once

#include <string_view>

#include "lobby/server_ctx.h"

namespace krv {

// Ends the peer's session (its client leaves its room) but keeps the entry,
// its address, peer number, identity and rate-limit state.
void RemovePeerSession(ServerCtx& ctx, Peer& peer);

// Logs the drop, tells the peer why with a Disconnect, ends its session and
// erases it from the table. The caller must hold no other reference to it.
void DropPeer(ServerCtx& ctx, Peer& peer, std::string_view reason);

}  // namespace krv
