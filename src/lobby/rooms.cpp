// The periodic pass over the rooms, and the schedule that keeps it to the
// rooms with something due. Each room is filed under the earliest time any
// of its steps can act (a seat's grace running out, a bot to add, a queue
// report, a timer, the deadline, the launch), or under "now" when it may
// have to act at once (no seats left, all seated players ready, the match
// size reached) or when something outside the pass changed it. Due rooms are
// visited in creation order, as a walk over every room would visit them;
// rooms with nothing due would have done nothing, so leaving them out
// changes no outcome. An empty room visited is erased.
#include <algorithm>
#include <limits>
#include <vector>

#include "lobby/internal.h"

namespace krv {

namespace {

constexpr double kNow = -std::numeric_limits<double>::infinity();
// The steps test their own conditions with the exact expressions; the time a
// room is filed under only has to be no later than the first moment one of
// them holds. A microsecond early absorbs the rounding of "due time + period"
// against "now - last time >= period".
constexpr double kScheduleEarlySeconds = 1e-6;

void FileRoom(ServerCtx& ctx, Room& room, double at) {
  if (room.scheduled) {
    if (room.scheduled_at == at) return;
    ctx.room_schedule.erase({room.scheduled_at, room.id});
  }
  ctx.room_schedule.emplace(at, room.id);
  room.scheduled_at = at;
  room.scheduled = true;
}

double RoomDueAt(const ServerCtx& ctx, const Room& room) {
  if (room.clients.empty()) return kNow;
  double due = GraceStepDueAt(ctx, room);
  switch (room.phase) {
    case RoomPhase::Queue: due = std::min(due, QueueStepDueAt(ctx, room)); break;
    case RoomPhase::Selection: due = std::min(due, SelectionStepDueAt(room)); break;
    case RoomPhase::Launch: due = std::min(due, LaunchStepDueAt(room)); break;
    case RoomPhase::Match: break;
  }
  return due - kScheduleEarlySeconds;
}

// One room's turn in the pass; false when the room was erased.
bool VisitRoom(ServerCtx& ctx, std::size_t index, double now) {
  if (ctx.rooms[index].clients.empty()) {
    EraseRoomAt(ctx, index);
    return false;
  }
  GraceStep(ctx, ctx.rooms[index], now);
  if (ctx.rooms[index].clients.empty()) {
    EraseRoomAt(ctx, index);
    return false;
  }
  Room& room = ctx.rooms[index];
  switch (room.phase) {
    case RoomPhase::Queue: QueueStep(ctx, room, now); break;
    case RoomPhase::Selection: SelectionStep(ctx, room, now); break;
    case RoomPhase::Launch: LaunchStep(ctx, room, now); break;
    case RoomPhase::Match: break;
  }
  return true;
}

}  // namespace

void MarkRoomDue(ServerCtx& ctx, Room& room) { FileRoom(ctx, room, kNow); }

void UnscheduleRoom(ServerCtx& ctx, Room& room) {
  if (!room.scheduled) return;
  ctx.room_schedule.erase({room.scheduled_at, room.id});
  room.scheduled = false;
}

void UpdateRooms(ServerCtx& ctx, double now) {
  // Taken before any visit: a room filed again during the pass waits for
  // the next one.
  std::vector<std::pair<double, std::int32_t>> due;
  for (const auto& entry : ctx.room_schedule) {
    if (entry.first > now) break;
    due.push_back(entry);
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [at, id] : due) {
    const std::ptrdiff_t index = RoomIndex(ctx, id);
    if (index < 0) {
      ctx.room_schedule.erase({at, id});  // a room gone without its erasure
      continue;
    }
    const auto at_index = static_cast<std::size_t>(index);
    if (!VisitRoom(ctx, at_index, now)) continue;
    Room& room = ctx.rooms[at_index];
    const double next = RoomDueAt(ctx, room);
    if (next == std::numeric_limits<double>::infinity()) {
      UnscheduleRoom(ctx, room);  // a match with every player there: nothing until a change
    } else {
      FileRoom(ctx, room, next);
    }
  }
}

}  // namespace krv
