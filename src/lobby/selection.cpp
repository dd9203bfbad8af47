// Selection, readiness, launch and match start.
#include "lobby/internal.h"

namespace krv {

void BeginSelection(ServerCtx&, Room&, double) {}
void SendRoomSnapshotToPeer(ServerCtx&, const Room&, Peer&, std::int32_t) {}
void CancelReadyAfterSelectionChange(ServerCtx&, Room&, RoomClient&) {}
void BeginLaunch(ServerCtx&, Room&, double, bool) {}
void SelectionStep(ServerCtx&, Room&, double) {}
void LaunchStep(ServerCtx&, Room&, double) {}
bool HandleSelectionRpc(ServerCtx&, Peer&, const std::string&, R&) { return false; }
void HandleDebugEndMatch(ServerCtx&) {}

}  // namespace krv
