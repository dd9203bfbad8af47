// The session handshake and the other system messages: Connect and its
// 64-byte reply, ConnectionEstablished with the one "VersionCheck" greeting
// per session, Disconnect, and ping/pong with the "Server restarted" answer
// for peers that are not established.
#include <cstring>
#include <string_view>

#include "admission/peer_source.h"
#include "lobby/lobby.h"
#include "log/log.h"
#include "log/log_budget.h"
#include "main/message_handler.h"
#include "main/peer_session.h"
#include "protocol/rpc_layouts.h"
#include "protocol/system_layouts.h"

namespace krv {

namespace {

constexpr std::string_view kProtocolText = "uLinkP2P 1.6";
constexpr std::string_view kClientVersion = "1.0.6.3";
constexpr std::string_view kRestartedReason = "Server restarted";
constexpr std::size_t kPingBytes = BodyBytes(sys::kPing);
constexpr std::size_t kConnectFixedBytes = BodyBytes(sys::kConnectFixed);
constexpr std::size_t kIdentityAt = BodyOffset(sys::kConnectFixed, "identity");
constexpr std::size_t kPeerNumAt = BodyOffset(sys::kConnectFixed, "peer_num");

struct ConnectRequest {
  std::array<std::uint8_t, 16> identity{};
  std::int32_t peer_num = 0;
};

// The protocol text, then the fixed part (sys::kConnectFixed); the rest is
// ignored.
bool ParseConnect(const std::uint8_t* body, std::size_t len, ConnectRequest& out) {
  std::size_t pos = 0;
  std::uint64_t text_len = 0;
  bool terminated = false;
  for (std::size_t index = 0; index < sys::kMaxVarintBytes && pos < len; ++index) {
    const std::uint8_t b = body[pos++];
    text_len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * index);
    if ((b & 0x80) == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return false;
  if (text_len > len - pos) return false;
  const std::size_t text_pos = pos;
  pos += static_cast<std::size_t>(text_len);
  if (len - pos < kConnectFixedBytes) return false;
  if (std::string_view(reinterpret_cast<const char*>(body + text_pos),
                       static_cast<std::size_t>(text_len)) != kProtocolText) {
    return false;
  }
  static_assert(sizeof out.identity == sys::kConnectFixed[0].size);
  std::memcpy(out.identity.data(), body + pos + kIdentityAt, out.identity.size());
  out.peer_num = LoadI32(body + pos + kPeerNumAt);
  return true;
}

// The request's identity is echoed here and kept nowhere else: no entry of
// the table pays for it after its reply.
Bytes MakeConnectReply(const DatagramScope& scope, const ConnectRequest& request) {
  static_assert(sizeof scope.server.identity == sys::kConnectReply[0].size);
  Bytes body;
  body.reserve(BodyBytes(sys::kConnectReply));
  AppendBytes(body, scope.server.identity.data(), scope.server.identity.size());
  AppendI32(body, scope.server.peer_num);
  AppendBytes(body, request.identity.data(), request.identity.size());
  AppendI32(body, request.peer_num);
  for (int i = 0; i < 3; ++i) AppendF64(body, scope.ctx.now);
  return body;
}

void SendVersionCheckOnce(ServerCtx& ctx, Peer& peer) {
  if (peer.version_check_sent) return;
  SendAnswer(ctx, peer, "VersionCheck", EncodeArgs<rpc::to_client::kVersionCheck>(kClientVersion));
  peer.version_check_sent = true;
}

void HandleConnect(DatagramScope& scope, const std::uint8_t* body, std::size_t len) {
  ConnectRequest request;
  if (!ParseConnect(body, len, request)) {
    KRV_LOG_LIMITED(kWarning, "bad Connect", SourceOf(scope.peer), "bad Connect (peer %s)",
                    SourceOf(scope.peer));
    return;
  }
  Peer& peer = scope.peer;
  RemovePeerSession(scope.ctx, peer);
  // Filed from now among the arrivals: the newest, not the first to go.
  SetPeerConnected(scope.ctx.peers, peer, true);
  peer.peer_num = request.peer_num;
  // The client numbers its first reliable RPC after its own peer number.
  ReceiveStateOf(peer.reliable, kReliableRpcChannel).expected =
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(peer.peer_num) & 0xffff);
  KRV_LOG_LIMITED(kDetail, "Connect", SourceOf(peer), "Connect peerNum=%d", peer.peer_num);
  SendSystemTo(peer.reliable, peer.addr, *scope.ctx.sink, kSysConnectReply,
               MakeConnectReply(scope, request));
}

void HandlePing(DatagramScope& scope, const std::uint8_t* body, std::size_t len) {
  if (len < kPingBytes) return;
  Peer& peer = scope.peer;
  if (!peer.established) {
    // Typically a client that kept running across a server restart: tell it
    // to connect again.
    Bytes reason;
    AppendString(reason, kRestartedReason);
    SendSystemTo(peer.reliable, peer.addr, *scope.ctx.sink, kSysDisconnect, reason);
    return;
  }
  SendSystemTo(peer.reliable, peer.addr, *scope.ctx.sink, kSysPong, body, kPingBytes);
  SendVersionCheckOnce(scope.ctx, peer);
}

}  // namespace

void HandleSystemMessage(DatagramScope& scope, std::uint8_t id, const std::uint8_t* body,
                         std::size_t len) {
  Peer& peer = scope.peer;
  switch (id) {
    case kSysConnect:
      HandleConnect(scope, body, len);
      return;
    case kSysEstablished:
      SetPeerEstablished(scope.ctx.peers, peer, true);
      KRV_LOG_LIMITED(kEvent, "ConnectionEstablished", SourceOf(peer),
                      "ConnectionEstablished peerNum=%d", peer.peer_num);
      SendVersionCheckOnce(scope.ctx, peer);
      return;
    case kSysDisconnect:
      KRV_LOG_LIMITED(kEvent, "Disconnect", SourceOf(peer), "Disconnect peerNum=%d", peer.peer_num);
      RemovePeerSession(scope.ctx, peer);
      scope.erase_after = true;
      return;
    case kSysPing:
      HandlePing(scope, body, len);
      return;
    default:
      return;
  }
}

}  // namespace krv
