// The end of a peer's session, and the drop of a peer that timed out or
// was owed more than it may be: the ways the server forgets a peer.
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

// Drops, as a timeout drops, every peer whose send queue overflowed since
// the last call, with the reason "Too many unacknowledged messages", and
// every peer whose RPC would have overflowed another's, with the reason
// "Too many broadcasts".
void DropOverflowedPeers(ServerCtx& ctx);

}  // namespace krv
