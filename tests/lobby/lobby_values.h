// Values the lobby's tests build their expectations from, shared by the
// in-process tests and the end-to-end ones: argument bytes put together from
// int32s, the names of a run of RPCs, and seats and bots shaped as the lobby
// first makes them. Seats and bots are written out here rather than taken
// from the queue's code, so that a fault there shows as a difference.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "lobby/model.h"
#include "protocol/protocol.h"

namespace krv::test {

// One int32 argument, little-endian.
Bytes I32(std::int32_t value);
Bytes Concat(std::initializer_list<Bytes> parts);

// The names of the RPCs, in order (anything with a `name`).
template <typename RpcRecord>
std::vector<std::string> Names(const std::vector<RpcRecord>& rpcs) {
  std::vector<std::string> names;
  for (const RpcRecord& rpc : rpcs) names.push_back(rpc.name);
  return names;
}

// A seat as first announced: nothing chosen, not ready, on this team.
RoomClient SeatShape(std::int32_t client_id, std::int32_t team);
// The bot the queue adds as the n-th (0-based) bot of a room.
BotInfo BotShape(std::int32_t bot_id, std::int32_t n, std::int32_t team);

}  // namespace krv::test
