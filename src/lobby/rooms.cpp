// The periodic room pass and the seat lifecycle on disconnect and return.
#include "lobby/lobby.h"
#include "main/server_ctx.h"

namespace krv {

void UpdateRooms(ServerCtx& ctx, double now) {
  (void)ctx;
  (void)now;
}

void DisconnectClientFromRoom(ServerCtx& ctx, std::int32_t client_id, double now) {
  (void)ctx;
  (void)client_id;
  (void)now;
}

void RemoveClientFromRoom(ServerCtx& ctx, std::int32_t client_id) {
  (void)ctx;
  (void)client_id;
}

void ResumeClientInRoom(ServerCtx& ctx, std::int32_t client_id, double now) {
  (void)ctx;
  (void)client_id;
  (void)now;
}

}  // namespace krv
