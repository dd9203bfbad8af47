// The matchmaking queue: rooms by match type, bots topping them up, and the
// "UpdateQueue" fill reports.
#include "lobby/internal.h"

namespace krv {

void HandleQueueRequest(ServerCtx&, Peer&, std::int32_t, double) {}
void AddBotToRoom(ServerCtx&, Room&) {}
void SendQueueUpdate(ServerCtx&, Room& room, double now) { room.last_queue_update = now; }
void QueueStep(ServerCtx&, Room&, double) {}
void HandleJpr(ServerCtx&, Peer&, R&) {}
void HandleClientJoinQueue(ServerCtx&, Peer&, R&) {}
void HandleClientLeaveQueue(ServerCtx&, Peer&) {}
void HandleLpr(ServerCtx&, Peer&) {}

}  // namespace krv
