// The selection phase: showing a full room to its players, relaying every
// choice to the room, readiness, the once-a-second "FullRoomTimer" and the
// move to the launch countdown when everyone is ready or time runs out.
#include <algorithm>
#include <limits>

#include "admission/peer_source.h"
#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

// "FullRoomTimer" goes out once a second while the room is selecting.
constexpr double kRoomTimerPeriod = 1.0;

// The sender's room and seat, or nulls when it has not logged in or holds
// no seat.
ClientSeat FindSenderSeat(ServerCtx& ctx, const Peer& peer) {
  if (peer.client_id < 0) return {};
  return FindClientSeat(ctx, peer.client_id);
}

// One int32 choice per RPC. Choosing a ship, weapon or avatar also forgets
// its skin on the server, without telling the room.
struct SingleChoice {
  const char* rpc;
  const char* broadcast;
  // A pointer to member lets one handler serve every row: for the ship row, `seat.*field` is
  // `seat.ship`.
  std::int32_t RoomClient::*field;
  // Being null also picks the wire layout in HandleSingleChoice: null sends MakeSkinArgs' 8 bytes,
  // non-null sends MakeSelectionArgs' 12.
  std::int32_t RoomClient::*cleared_skin;  // null for the skin RPCs
};

constexpr SingleChoice kSingleChoices[] = {
    {"ClientSelectShip", "SelectShip", &RoomClient::ship, &RoomClient::skin},
    {"ClientSelectWeapon", "SelectWeapon", &RoomClient::weapon, &RoomClient::weapon_skin},
    {"ClientSelectAvatar", "SelectAvatar", &RoomClient::avatar, &RoomClient::avatar_skin},
    {"ClientSelectSkin", "SelectSkin", &RoomClient::skin, nullptr},
    {"ClientSelectWSkin", "SelectWSkin", &RoomClient::weapon_skin, nullptr},
    {"ClientSelectASkin", "SelectASkin", &RoomClient::avatar_skin, nullptr},
};

// A value for one of two slots; the room is told both slots.
struct SlotChoice {
  const char* rpc;
  const char* broadcast;
  // The handler indexes this pair with 0 or 1 only.
  std::array<std::int32_t, 2> RoomClient::*slots;
};

constexpr SlotChoice kSlotChoices[] = {
    {"ClientSelectOp", "SelectOps", &RoomClient::ops},
    {"ClientSelectBoost", "SelectBoosts", &RoomClient::boosts},
};

// The skin broadcasts carry just the two numbers, without the padding of
// the other selection broadcasts.
Bytes MakeSkinArgs(std::int32_t client_id, std::int32_t value) {
  return EncodeArgs<rpc::to_client::kSkin>(client_id, value);
}

void HandleSingleChoice(ServerCtx& ctx, Peer& peer, const SendReason& why,
                        const SingleChoice& choice, R& reader) {
  const auto [value] = ReadArgs<rpc::to_server::kChoice>(reader);
  if (reader.failed) return;
  const ClientSeat sender = FindSenderSeat(ctx, peer);
  if (sender.seat == nullptr) return;
  RoomClient& seat = *sender.seat;
  seat.*choice.field = value;
  if (choice.cleared_skin != nullptr) seat.*choice.cleared_skin = -1;
  CancelReadyAfterSelectionChange(ctx, why, *sender.room, seat);
  SendRpcToRoomClients(ctx, *sender.room, why, choice.broadcast,
                       choice.cleared_skin != nullptr ? MakeSelectionArgs(seat.client_id, value)
                                                      : MakeSkinArgs(seat.client_id, value));
}

void HandleSlotChoice(ServerCtx& ctx, Peer& peer, const SendReason& why,
                      const SlotChoice& choice, R& reader) {
  const auto [value, slot] = ReadArgs<rpc::to_server::kSlotChoice>(reader);
  if (reader.failed) return;
  const ClientSeat sender = FindSenderSeat(ctx, peer);
  if (sender.seat == nullptr) return;
  if (static_cast<std::uint32_t>(slot) > 1) return;
  RoomClient& seat = *sender.seat;
  (seat.*choice.slots)[static_cast<std::size_t>(slot)] = value;
  CancelReadyAfterSelectionChange(ctx, why, *sender.room, seat);
  SendRpcToRoomClients(ctx, *sender.room, why, choice.broadcast,
                       MakeSelectionArrayArgs(seat.client_id, seat.*choice.slots));
}

void HandleClientSelectTech(ServerCtx& ctx, Peer& peer, const SendReason& why, R& reader) {
  auto [tech] = ReadArgs<rpc::to_server::kClientSelectTech>(reader);
  if (reader.failed || tech.size() > kMaxClientTextBytes) return;
  const ClientSeat sender = FindSenderSeat(ctx, peer);
  if (sender.seat == nullptr) return;
  sender.seat->tech = std::move(tech);
  CancelReadyAfterSelectionChange(ctx, why, *sender.room, *sender.seat);
  KRV_LOG_LIMITED(kDetail, "ClientSelectTech", SourceOf(peer),
                  "ClientSelectTech: clientId=%d tech=%s", peer.client_id,
                  sender.seat->tech.c_str());
}

void HandleClientReady(ServerCtx& ctx, Peer& peer, const SendReason& why) {
  const ClientSeat sender = FindSenderSeat(ctx, peer);
  if (sender.seat == nullptr || sender.room->phase != RoomPhase::Selection) return;
  Room& room = *sender.room;
  RoomClient& seat = *sender.seat;
  if (seat.ship < 0 || seat.weapon < 0 || seat.avatar < 0) {
    SendRpc(ctx, peer, why, "ReadyFail", {});
    return;
  }
  seat.ready = true;
  SendRpcToRoomClients(ctx, room, why, "Ready", MakeReadyArgs(seat.client_id, true));
  KRV_LOG_LIMITED(kDetail, "ClientReady", SourceOf(peer), "ClientReady: clientId=%d ready=true",
                  seat.client_id);
  if (AllClientsReady(room) && !room.match_started) BeginLaunch(ctx, why, room, ctx.now, false);
}

}  // namespace

void BeginSelection(ServerCtx& ctx, Room& room, double now) {
  BeginSelection(ctx, ServerTraffic(), room, now);
}

void BeginSelection(ServerCtx& ctx, const SendReason& why, Room& room, double now) {
  if (room.phase != RoomPhase::Queue) return;
  const SendReason filled = BeginSeatEvent(ctx, why);
  UnlistQueuingRoom(ctx, room);
  room.phase = RoomPhase::Selection;
  room.phase_since = now;
  room.selection_deadline = now + ctx.selection_timeout;
  room.last_timer_sent = now;
  MarkRoomDue(ctx, room);
  for (const RoomClient& seat : room.clients) {
    Peer* peer = FindEstablishedPeer(ctx, seat.client_id);
    if (peer == nullptr) continue;
    SendRpc(ctx, *peer, filled, "EnterRoom",
            MakeEnterRoomArgs(seat.client_id, room.match_type, room.room_kind));
    SendRoomSnapshotToPeer(ctx, filled, room, *peer, seat.client_id);
    SendRpc(ctx, *peer, filled, "ATPR", MakeSeatATPRArgs(room, seat, true));
    SendRpc(ctx, *peer, filled, "FullRoomTimer",
            MakeTimerArgs(TimerSeconds(ctx.selection_timeout)));
  }
  KRV_LOG_LIMITED(kEvent, "seleção iniciada", "",
                  "seleção iniciada: roomId=%d participants=%zu/%d timeout=%.1fs", room.id,
                  Participants(room), ctx.match_size, ctx.selection_timeout);
}

void SendRoomSnapshotToPeer(ServerCtx& ctx, const SendReason& why, const Room& room, Peer& peer,
                            std::int32_t own_id) {
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id == own_id) {
      SendRpc(ctx, peer, why, "AddPlayer", MakeAddPlayerArgs(seat, "player"));
      break;
    }
  }
  for (const RoomClient& seat : room.clients) {
    if (seat.client_id != own_id) {
      SendRpc(ctx, peer, why, "AddPlayer", MakeAddPlayerArgs(seat, "player"));
    }
  }
  for (const BotInfo& bot : room.bots) {
    SendRpc(ctx, peer, why, "AddPlayer", MakeBotAddPlayerArgs(bot));
  }
}

void CancelReadyAfterSelectionChange(ServerCtx& ctx, const SendReason& why, Room& room,
                                     RoomClient& seat) {
  if (!seat.ready) return;
  seat.ready = false;
  SendRpcToRoomClients(ctx, room, why, "Ready", MakeReadyArgs(seat.client_id, false));
}

void SelectionStep(ServerCtx& ctx, Room& room, double now) {
  const SendReason why = ServerTraffic();
  if (now - room.last_timer_sent >= kRoomTimerPeriod) {
    SendRpcToRoomClients(ctx, room, why, "FullRoomTimer",
                         MakeTimerArgs(SecondsLeft(room.selection_deadline, now)));
    room.last_timer_sent = now;
  }
  if (AllClientsReady(room)) {
    BeginLaunch(ctx, why, room, now, false);
  } else if (now >= room.selection_deadline) {
    BeginLaunch(ctx, why, room, now, true);
  }
}

// Mirrors the conditions in SelectionStep: a condition added there needs its time here, or the
// room may be visited too late. With the last timer at 100.0 and the deadline at 100.4, the result
// is 100.4, not 101.0.
double SelectionStepDueAt(const Room& room) {
  if (AllClientsReady(room)) return -std::numeric_limits<double>::infinity();
  return std::min(room.last_timer_sent + kRoomTimerPeriod, room.selection_deadline);
}

bool HandleSelectionRpc(ServerCtx& ctx, Peer& peer, const std::string& name, R& reader) {
  const SendReason why = ByRpcOf(peer);
  // Every one of them may make the room hear of it: each costs the sender
  // its allowance of such RPCs.
  for (const SingleChoice& choice : kSingleChoices) {
    if (name == choice.rpc) {
      if (AllowBroadcastRpc(ctx, peer, name)) HandleSingleChoice(ctx, peer, why, choice, reader);
      return true;
    }
  }
  for (const SlotChoice& choice : kSlotChoices) {
    if (name == choice.rpc) {
      if (AllowBroadcastRpc(ctx, peer, name)) HandleSlotChoice(ctx, peer, why, choice, reader);
      return true;
    }
  }
  if (name == "ClientSelectTech") {
    if (AllowBroadcastRpc(ctx, peer, name)) HandleClientSelectTech(ctx, peer, why, reader);
    return true;
  }
  if (name == "ClientReady") {
    if (AllowBroadcastRpc(ctx, peer, name)) HandleClientReady(ctx, peer, why);
    return true;
  }
  return false;
}

void HandleDebugEndMatch(ServerCtx& ctx, const SendReason& why) {
  for (auto& [key, peer] : ctx.peers.by_key) {
    if (peer.established) SendRpc(ctx, peer, why, "DebugEndMatch", {});
  }
  KRV_LOG_LIMITED(kEvent, "DebugEndMatch", "", "DebugEndMatch enviado aos clientes conectados");
}

}  // namespace krv
