// Disconnect, rejoin and the grace period of a dropped player's seat.
#include "lobby/internal.h"

namespace krv {

void DisconnectClientFromRoom(ServerCtx&, std::int32_t, double) {}
void RemoveClientFromRoom(ServerCtx&, std::int32_t) {}
void ResumeClientInRoom(ServerCtx&, std::int32_t, double) {}
void HandleClientRejoin(ServerCtx&, Peer&, R&) {}
void GraceStep(ServerCtx&, Room&, double) {}

}  // namespace krv
