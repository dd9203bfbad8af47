// Argument bytes of the RPCs the lobby sends. Each builder is a pure
// function of its inputs; SendRpc wraps the result with the RPC name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lobby/model.h"
#include "protocol/protocol.h"

namespace krv {

Bytes MakeEnterRoomArgs(std::int32_t client_id, std::int32_t match_type, std::int32_t room_kind);
Bytes MakeSelectionArgs(std::int32_t client_id, std::int32_t value);
Bytes MakeSelectionArrayArgs(std::int32_t client_id, const std::array<std::int32_t, 2>& pair);
Bytes MakeBeginMatchArgs(std::string_view zone_name, std::string_view zone_host,
                         std::uint16_t zone_port, std::int32_t match_type);
// Without a name the seat is announced as "player".
Bytes MakeAddPlayerArgs(const RoomClient& seat, std::optional<std::string_view> name);
Bytes MakeBotAddPlayerArgs(const BotInfo& bot);
Bytes MakeTimerArgs(float seconds);
Bytes MakeReadyArgs(std::int32_t client_id, bool ready);
// The flag byte goes second on the wire although it is the last input.
Bytes MakeATPRArgs(std::int32_t client_id, std::int32_t ship, std::int32_t weapon,
                   std::int32_t avatar, std::int32_t match_type, bool flag);
// "ATPR" for a seat: its loadout and the room's match type.
Bytes MakeSeatATPRArgs(const Room& room, const RoomClient& seat, bool flag);
Bytes MakePlayerStatusArgs(std::int64_t user_id, bool flag1, bool flag2, std::string_view text1,
                           std::string_view text2);
// "UpdateQueue": the room's fill level, the recipient's 1-based seat
// position and the seconds the room has been queuing.
Bytes MakeUpdateQueueArgs(std::int32_t participants, std::int32_t match_size,
                          std::int32_t position, float queued_seconds);
// A bare int32 argument ("PartySize", "AddToQueue", "RemovePlayer", ...).
Bytes MakeInt32Args(std::int32_t value);

}  // namespace krv
