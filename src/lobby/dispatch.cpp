// RPC dispatch by exact, case-sensitive name. Names the server itself sends
// are not accepted from clients and fall through to "unhandled RPC".
//
// What a client may ask for is bounded here: a budget a second per source
// of the RPCs that make the server send to other peers too (the queue,
// leave, rejoin and selection RPCs, "DebugEndMatch"), taken before their
// handlers run, and a few logins a second per source, taken by the login
// once its arguments read. Both belong to the address and port, with its
// rate limit, so that a Disconnect and a new Connect do not refill them. "DebugEndMatch" is obeyed only with --debug-rpcs. Each
// kind of refusal is counted and logged once a minute.

#include "lobby/internal.h"
#include "log/log.h"
#include "log/log_budget.h"

namespace krv {

namespace {

// A client logs in once per session; a few a second leave room for a
// reconnect and stop a peer from minting client ids by the thousand.
constexpr std::uint32_t kLoginsPerSecond = 3;
// A client sends its whole loadout at once when the room opens (about a
// dozen choices and "ClientReady"), and a handful of changes a second after
// that. Each may reach every player of the room twice ("Ready" withdrawn,
// then the choice).
constexpr std::uint32_t kBroadcastRpcsPerSecond = 16;

const char* KeyOf(const Peer& peer) { return PeerKeyText(peer, "?"); }

bool AllowDebugRpc(ServerCtx& ctx, Peer& peer, const std::string& name) {
  if (ctx.debug_rpcs) return true;
  Bump(ctx.metrics.rpcs_ignored, RpcIgnoredReason::kDebugRpcsOff);
  if (const std::uint64_t refused = NoticeDue(ctx.debug_rpcs_refused, ctx.now)) {
    LogWarning("%s ignorado: RPCs de depuração desativados (--debug-rpcs) (peer %s); %llu "
               "ignorados desde o último aviso",
               name.c_str(), KeyOf(peer), static_cast<unsigned long long>(refused));
  }
  return false;
}

}  // namespace

bool AllowLogin(ServerCtx& ctx, Peer& peer) {
  RateLimit& source = TrackSource(ctx.rate_limits, peer.addr, ctx.now);
  if (TakeAllowance(source.logins, ctx.now, kLoginsPerSecond)) return true;
  Bump(ctx.metrics.rpcs_ignored, RpcIgnoredReason::kLoginRate);
  if (const std::uint64_t refused = NoticeDue(ctx.logins_refused, ctx.now)) {
    LogWarning("ClientLogin ignorado: mais de %u por segundo do peer %s; %llu ignorados desde o "
               "último aviso",
               kLoginsPerSecond, KeyOf(peer), static_cast<unsigned long long>(refused));
  }
  return false;
}

bool AllowBroadcastRpc(ServerCtx& ctx, Peer& peer, const std::string& name) {
  RateLimit& source = TrackSource(ctx.rate_limits, peer.addr, ctx.now);
  if (TakeAllowance(source.broadcasts, ctx.now, kBroadcastRpcsPerSecond)) return true;
  Bump(ctx.metrics.rpcs_ignored, RpcIgnoredReason::kBroadcastRate);
  if (const std::uint64_t refused = NoticeDue(ctx.broadcasts_refused, ctx.now)) {
    LogWarning("%s ignorado: mais de %u RPCs de difusão por segundo do peer %s; %llu ignorados "
               "desde o último aviso",
               name.c_str(), kBroadcastRpcsPerSecond, KeyOf(peer),
               static_cast<unsigned long long>(refused));
  }
  return false;
}

void HandleRpc(ServerCtx& ctx, Peer& peer, const Msg& msg, const std::string& name, R& reader) {
  (void)msg;
  if (name == "ClientLogin") return HandleClientLogin(ctx, peer, reader);
  if (name == "PlayerStatus") return HandlePlayerStatus(ctx, peer, reader);
  if (name == "PlayerStatusByPlatformID") return HandlePlayerStatusByPlatformID(ctx, peer, reader);
  if (name == "FavoriteOptionsChanged") return HandleFavoriteOptionsChanged(ctx, peer, reader);
  if (name == "MapPreferencesChanged") return HandleMapPreferencesChanged(ctx, peer, reader);
  if (name == "DebugEndMatch") {
    if (AllowDebugRpc(ctx, peer, name) && AllowBroadcastRpc(ctx, peer, name)) {
      HandleDebugEndMatch(ctx, ByRpcOf(peer));
    }
    return;
  }
  if (name == "JPR" || name == "ClientJoinQueue" || name == "ClientLeaveQueue" || name == "LPR" ||
      name == "ClientRejoin") {
    if (!AllowBroadcastRpc(ctx, peer, name)) return;
    if (name == "JPR") return HandleJpr(ctx, peer, reader);
    if (name == "ClientJoinQueue") return HandleClientJoinQueue(ctx, peer, reader);
    if (name == "ClientLeaveQueue") return HandleClientLeaveQueue(ctx, peer);
    if (name == "LPR") return HandleLpr(ctx, peer);
    return HandleClientRejoin(ctx, peer, reader);
  }
  if (HandleSelectionRpc(ctx, peer, name, reader)) return;
  KRV_LOG_LIMITED(kDetail, "unhandled RPC", KeyOf(peer), "unhandled RPC %s", name.c_str());
}

}  // namespace krv
