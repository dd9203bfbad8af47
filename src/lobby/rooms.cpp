// The periodic pass over every room. Rooms are visited by index; an empty
// room is erased and the room that moves into its index is visited next.
#include "lobby/internal.h"

namespace krv {

void UpdateRooms(ServerCtx& ctx, double now) {
  std::size_t index = 0;
  while (index < ctx.rooms.size()) {
    if (ctx.rooms[index].clients.empty()) {
      EraseRoomAt(ctx, index);
      continue;
    }
    GraceStep(ctx, ctx.rooms[index], now);
    if (ctx.rooms[index].clients.empty()) {
      EraseRoomAt(ctx, index);
      continue;
    }
    Room& room = ctx.rooms[index];
    switch (room.phase) {
      case RoomPhase::Queue: QueueStep(ctx, room, now); break;
      case RoomPhase::Selection: SelectionStep(ctx, room, now); break;
      case RoomPhase::Launch: LaunchStep(ctx, room, now); break;
      case RoomPhase::Match: break;
    }
    ++index;
  }
}

}  // namespace krv
