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

// One RPC as a test expects it: its name and argument bytes.
struct NamedRpc {
  std::string name;
  Bytes args;
};

// The road of one client with uid 42 (client id 1) that asks for match type
// 2 in a room that nine bots fill, chooses ship 3, weapon 2 and avatar 1,
// says it is ready and is sent into the match on zone port 7777 of
// 127.0.0.1 (or offline against the bots): every RPC it is sent from
// "AddToQueue" to the match start, without "UpdateQueue" and with only the
// first "FullRoomTimer", whose value the timing of a real run decides.
std::vector<NamedRpc> OneClientWithNineBotsRoad(bool offline);

// A seat as first announced: nothing chosen, not ready, on this team.
RoomClient SeatShape(std::int32_t client_id, std::int32_t team);
// The bot the queue adds as the n-th (0-based) bot of a room.
BotInfo BotShape(std::int32_t bot_id, std::int32_t n, std::int32_t team);

}  // namespace krv::test
