// Session RPCs: login with its client id rules, player status queries, and
// the two preference notices that are only logged. Their replies answer the
// request alone, so they go out as answers, within the peer's byte budget
// for good: a forged source gets at most three times what it sent.
//
// A client id outlives a login only while its client still has a room: a
// player who logs in again while seated gets the old id, and with it the
// seat; any other peer still holding that id is evicted without a word.

#include "admission/peer_source.h"
#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

// The uid this peer was logged in with before maps to a client id that no
// peer holds once the peer takes another one; without a room that entry can
// never give anybody a seat back, so it goes. Without this, one peer logging
// in under ever new uids would grow the map without bound.
void ForgetSeatlessPreviousLogin(ServerCtx& ctx, const Peer& peer, std::int64_t new_uid) {
  if (peer.client_id < 0 || peer.user_id == new_uid) return;
  const auto it = ctx.user_client.find(peer.user_id);
  if (it == ctx.user_client.end() || it->second != peer.client_id) return;
  if (FindRoomByClient(ctx, peer.client_id) == nullptr) ctx.user_client.erase(it);
}

void EvictStalePeers(ServerCtx& ctx, const Peer& fresh) {
  for (Peer* other : PeersWithClientId(ctx.peers, fresh.client_id)) {
    if (other == &fresh) continue;
    SetPeerClientId(ctx.peers, *other, -1);
    other->user_id = 0;
    SetPeerEstablished(ctx.peers, *other, false);
    ResetTransport(other->reliable);
    TouchPeer(ctx.peers, *other, ctx.now);
  }
}

// A peer that logs in under another client id leaves the seat of its
// previous one without a peer: for the room that is the same as the player
// dropping, so the seat goes (queue) or waits out its grace like any other,
// instead of staying "connected" with nobody behind it forever.
void LeaveSeatOfPreviousLogin(ServerCtx& ctx, const SendReason& why, std::int32_t previous,
                              std::int32_t current) {
  if (previous < 0 || previous == current) return;
  if (!PeersWithClientId(ctx.peers, previous).empty()) return;
  DisconnectClientFromRoom(ctx, why, previous, ctx.now);
}

}  // namespace

void HandleClientLogin(ServerCtx& ctx, Peer& peer, R& reader) {
  const auto [uid, text, reserved1, reserved2, reserved3] =
      ReadArgs<rpc::to_server::kClientLogin>(reader);
  if (reader.failed || uid <= 0) return;
  if (!AllowLogin(ctx, peer)) return;
  if (IsUserBanned(ctx.bans, uid)) {
    if (const std::uint64_t refused = NoticeDue(ctx.banned_logins, ctx.now)) {
      LogWarning("ClientLogin recusado: uid %lld banido (peer %s); %llu recusado(s) desde o "
                 "último aviso",
                 static_cast<long long>(uid), PeerKeyText(peer, "?"),
                 static_cast<unsigned long long>(refused));
    }
    return;
  }

  bool known = false;
  std::int32_t client_id = -1;
  const auto it = ctx.user_client.find(uid);
  if (it != ctx.user_client.end() && FindRoomByClient(ctx, it->second) != nullptr) {
    client_id = it->second;
    known = true;
  } else {
    if (!TakeFreeId(ctx, ctx.next_client_id, kFirstClientId, client_id)) return;
    ctx.user_client.insert_or_assign(uid, client_id);
  }
  ForgetSeatlessPreviousLogin(ctx, peer, uid);
  const std::int32_t previous_client_id = peer.client_id;
  SetPeerClientId(ctx.peers, peer, client_id);
  peer.user_id = uid;
  EvictStalePeers(ctx, peer);
  LeaveSeatOfPreviousLogin(ctx, ByRpcOf(peer), previous_client_id, client_id);

  SendAnswer(ctx, peer, "PartySize", MakeInt32Args(8));
  SendAnswer(ctx, peer, "MinSoloLvl", MakeInt32Args(1));
  SendAnswer(ctx, peer, "MaintStatusUpdt", EncodeArgs<rpc::to_client::kMaintStatusUpdt>(""));
  KRV_LOG_LIMITED(kEvent, "ClientLogin", SourceOf(peer),
                  "ClientLogin: clientId=%d uid=%lld known_session=%d", peer.client_id,
                  static_cast<long long>(uid), known ? 1 : 0);
}

void HandlePlayerStatus(ServerCtx& ctx, Peer& peer, R& reader) {
  const auto [uid] = ReadArgs<rpc::to_server::kPlayerStatus>(reader);
  if (reader.failed) return;
  SendAnswer(ctx, peer, "PlayerStatus", MakePlayerStatusArgs(uid, false, false, "", ""));
}

void HandlePlayerStatusByPlatformID(ServerCtx& ctx, Peer& peer, R& reader) {
  const auto [platform_id, reserved1] = ReadArgs<rpc::to_server::kPlayerStatusByPlatformID>(reader);
  if (reader.failed || platform_id.size() > kMaxClientTextBytes) return;
  SendAnswer(ctx, peer, "PlayerStatus", MakePlayerStatusArgs(-1, false, false, platform_id, ""));
}

void HandleFavoriteOptionsChanged(ServerCtx&, Peer& peer, R& reader) {
  const auto [weapon, dragon] = ReadArgs<rpc::to_server::kFavoriteOptionsChanged>(reader);
  if (reader.failed) return;
  KRV_LOG_LIMITED(kDetail, "FavoriteOptionsChanged", SourceOf(peer),
                  "FavoriteOptionsChanged: clientId=%d weapon=%d dragon=%d", peer.client_id, weapon,
                  dragon);
}

void HandleMapPreferencesChanged(ServerCtx&, Peer& peer, R& reader) {
  // Read for the log alone: with the detail lines left out, not even that.
  if (!LogEnabled(LogPriority::kDetail)) return;
  const auto [preferences] = ReadArgs<rpc::to_server::kMapPreferencesChanged>(reader);
  if (reader.failed) return;
  KRV_LOG_LIMITED(kDetail, "MapPreferencesChanged", SourceOf(peer), "MapPreferencesChanged: %s",
                  preferences.c_str());
}

}  // namespace krv
