#include "main/moderation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "accounts/json.h"
#include "bans/ban_file.h"
#include "control/control_tables.h"
#include "lobby/lobby.h"
#include "log/log.h"
#include "main/peer_session.h"
#include "metrics/status.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

namespace krv {

namespace {

ControlReply Answer(std::string body) {
  ControlReply reply;
  reply.body = std::move(body);
  return reply;
}

void Recompile(ServerCtx& ctx, Moderation& moderation, std::int64_t wall_now) {
  ctx.bans = CompileBans(moderation.bans, wall_now);
  if (moderation.shared != nullptr) {
    moderation.shared->Publish(std::make_shared<const BanSet>(ctx.bans));
  }
}

void LiftExpired(ServerCtx& ctx, Moderation& moderation, std::int64_t wall_now) {
  if (ctx.bans.next_expiry == 0 || wall_now < ctx.bans.next_expiry) return;
  auto& bans = moderation.bans;
  for (const Ban& ban : bans) {
    if (BanExpired(ban, wall_now)) LogEvent("ban de %s expirou", BanTargetText(ban.target).c_str());
  }
  bans.erase(std::remove_if(bans.begin(), bans.end(),
                            [wall_now](const Ban& ban) { return BanExpired(ban, wall_now); }),
             bans.end());
  Recompile(ctx, moderation, wall_now);
}

const Room* RoomOfClient(const ServerCtx& ctx, std::int32_t client_id) {
  const auto mapped = ctx.client_room.find(client_id);
  if (mapped == ctx.client_room.end()) return nullptr;
  // The rooms are in creation order, so ascending by id.
  const auto it = std::lower_bound(ctx.rooms.begin(), ctx.rooms.end(), mapped->second,
                                   [](const Room& room, int id) { return room.id < id; });
  return it != ctx.rooms.end() && it->id == mapped->second ? &*it : nullptr;
}

bool HasSeat(const Room& room, std::int32_t client_id) {
  return std::any_of(room.clients.begin(), room.clients.end(),
                     [client_id](const RoomClient& seat) { return seat.client_id == client_id; });
}

const char* KeyText(const Peer& peer) { return PeerKeyText(peer, "?"); }

// Tells the peer why with a Disconnect, gives its seat up (no rejoin) and
// forgets the peer.
void KickPeer(ServerCtx& ctx, Peer& peer, const std::string& reason) {
  Bytes body;
  AppendString(body, reason);
  SendSystemTo(peer.reliable, peer.addr, *ctx.sink, kSysDisconnect, body);
  if (peer.client_id >= 0) {
    const Room* room = RoomOfClient(ctx, peer.client_id);
    if (room != nullptr && HasSeat(*room, peer.client_id)) RemoveClientFromRoom(ctx, peer.client_id);
  }
  RemovePeerSession(ctx, peer);
  ErasePeer(ctx.peers, peer);
}

// Kicks every peer in the list, logging each; returns how many.
std::size_t KickAll(ServerCtx& ctx, const std::vector<Peer*>& peers, const std::string& reason,
                    const char* what, uid_t operator_uid) {
  for (Peer* peer : peers) {
    if (peer->client_id >= 0) {
      LogWarning("controle: cliente %d (uid %lld, %s) %s pelo uid %u: %s", peer->client_id,
                 static_cast<long long>(peer->user_id), KeyText(*peer), what,
                 static_cast<unsigned>(operator_uid), reason.c_str());
    } else {
      LogWarning("controle: peer %s %s pelo uid %u: %s", KeyText(*peer), what,
                 static_cast<unsigned>(operator_uid), reason.c_str());
    }
    KickPeer(ctx, *peer, reason);
  }
  DropOverflowedPeers(ctx);
  return peers.size();
}

std::vector<Peer*> PeersWhere(ServerCtx& ctx, const std::function<bool(const Peer&)>& covered) {
  std::vector<Peer*> found;
  for (auto& [key, peer] : ctx.peers.by_key) {
    if (covered(peer)) found.push_back(&peer);
  }
  return found;
}

BanTarget AddressTarget(const sockaddr_in& address) {
  BanTarget target;
  std::memcpy(target.address.data(), &address.sin_addr.s_addr, 4);
  return target;
}

ControlReply Status(const ServerCtx& ctx, const Moderation& moderation, bool json) {
  const LobbyMetrics& metrics = ctx.metrics;
  const double uptime = ctx.now - moderation.started_at;
  if (json) {
    StatusInputs inputs;
    inputs.lobby = &metrics;
    inputs.version = moderation.version;
    inputs.commit = moderation.commit;
    inputs.uptime_seconds = uptime;
    return Answer(RenderStatus(inputs) + "\n");
  }
  std::string queuing;
  std::uint64_t queuing_total = 0;
  for (std::size_t type = 0; type <= kCountedMatchTypes; ++type) {
    const std::uint64_t count = Load(metrics.queuing_by_match_type[type]);
    if (count == 0) continue;
    queuing_total += count;
    queuing += queuing.empty() ? " (" : ", ";
    queuing += (type < kCountedMatchTypes ? "tipo " + std::to_string(type) : "outros") + ": " +
               std::to_string(count);
  }
  if (!queuing.empty()) queuing += ")";
  std::string body = "jogadores online: " + std::to_string(Load(metrics.logged_in_clients)) + "\n";
  body += "na fila: " + std::to_string(queuing_total) + queuing + "\n";
  body += "salas:";
  for (std::size_t phase = 0; phase < kRoomPhaseCount; ++phase) {
    body += (phase == 0 ? " " : ", ") + PhaseText(static_cast<int>(phase)) + " " +
            std::to_string(Load(metrics.rooms_by_phase[phase]));
  }
  body += "\npartidas iniciadas: " + std::to_string(Load(metrics.matches_begun)) + "\n";
  body += "no ar há: " + DurationText(uptime) + "\n";
  body += "versão: " + moderation.version +
          (moderation.commit.empty() ? "" : " (" + moderation.commit + ")") + "\n";
  return Answer(body);
}

ControlReply Players(ServerCtx& ctx, bool json) {
  std::vector<PlayerRow> rows;
  for (const auto& [key, peer] : ctx.peers.by_key) {
    if (peer.client_id < 0) continue;
    PlayerRow row;
    row.client_id = peer.client_id;
    row.uid = peer.user_id;
    row.address = key;
    if (const Room* room = RoomOfClient(ctx, peer.client_id)) {
      row.room_id = room->id;
      row.phase = static_cast<int>(room->phase);
    }
    row.online_seconds = ctx.now - PeerFiledAt(peer);
    row.silent_seconds = ctx.now - PeerHeardAt(peer);
    rows.push_back(std::move(row));
  }
  ControlReply reply;
  reply.render = [rows = std::move(rows), json] { return RenderPlayers(rows, json); };
  return reply;
}

ControlReply Rooms(const ServerCtx& ctx, bool json) {
  std::vector<RoomRow> rows;
  for (const Room& room : ctx.rooms) {
    RoomRow row;
    row.id = room.id;
    row.match_type = room.match_type;
    row.phase = static_cast<int>(room.phase);
    for (const RoomClient& seat : room.clients) {
      row.clients.push_back(seat.client_id);
      if (!seat.connected) ++row.away;
    }
    row.bots = room.bots.size();
    row.match_size = ctx.match_size;
    row.phase_seconds = ctx.now - room.phase_since;
    rows.push_back(std::move(row));
  }
  ControlReply reply;
  reply.render = [rows = std::move(rows), json] { return RenderRooms(rows, json); };
  return reply;
}

ControlReply Done(bool json, const std::string& message) {
  if (json) return Answer("{\"ok\":true,\"message\":\"" + JsonEscape(message) + "\"}\n");
  return Answer(message + "\n");
}

ControlReply Kick(ServerCtx& ctx, const ControlRequest& request, uid_t operator_uid) {
  const std::string reason = request.reason.empty() ? kKickReason : request.reason;
  std::vector<Peer*> peers;
  if (request.client_id >= 0) {
    peers = PeersWithClientId(ctx.peers, request.client_id);
    if (peers.empty()) {
      // A player gone but holding a seat for a rejoin: the seat goes.
      const Room* room = RoomOfClient(ctx, request.client_id);
      if (room == nullptr || !HasSeat(*room, request.client_id)) {
        return ControlError(request.json, "cliente " + std::to_string(request.client_id) +
                                              " não encontrado");
      }
      LogWarning("controle: vaga do cliente %d liberada pelo uid %u: %s", request.client_id,
                 static_cast<unsigned>(operator_uid), reason.c_str());
      RemoveClientFromRoom(ctx, request.client_id);
      DropOverflowedPeers(ctx);
      return Done(request.json, "cliente " + std::to_string(request.client_id) +
                                    " estava fora; vaga liberada");
    }
  } else {
    const sockaddr_in wanted = request.address;
    const bool any_port = request.any_port;
    peers = PeersWhere(ctx, [&](const Peer& peer) {
      return peer.addr.sin_addr.s_addr == wanted.sin_addr.s_addr &&
             (any_port || peer.addr.sin_port == wanted.sin_port);
    });
    if (peers.empty()) return ControlError(request.json, "nenhum peer nesse endereço");
  }
  const std::size_t kicked = KickAll(ctx, peers, reason, "expulso", operator_uid);
  return Done(request.json, std::to_string(kicked) + " peer(s) expulso(s)");
}

// While the file on disk does not load, a save would replace whatever the
// operator wrote there with the list in memory: changes wait until it loads.
std::optional<ControlReply> RefuseWhileUnreadable(const Moderation& moderation, bool json) {
  if (moderation.load_error.empty()) return std::nullopt;
  return ControlError(json, "o arquivo de bans " + moderation.ban_path +
                                " não pôde ser lido (" + moderation.load_error +
                                "); corrija-o e rode krvctl reload antes de mudar os bans");
}

std::vector<Ban>::iterator FindBan(std::vector<Ban>& bans, const BanTarget& target) {
  return std::find_if(bans.begin(), bans.end(), [&](const Ban& ban) { return ban.target == target; });
}

ControlReply BanCommand(ServerCtx& ctx, Moderation& moderation, const ControlRequest& request,
                        uid_t operator_uid, std::int64_t wall_now) {
  if (const auto refusal = RefuseWhileUnreadable(moderation, request.json)) return *refusal;
  std::vector<Ban> bans = moderation.bans;
  const auto same = FindBan(bans, request.target);
  Ban ban;
  ban.target = request.target;
  ban.created = wall_now;
  ban.expires = request.duration == 0 ? 0 : wall_now + request.duration;
  ban.reason = request.reason;
  const bool renewed = same != bans.end();
  if (renewed) {
    *same = ban;
  } else if (bans.size() >= kMaxBans) {
    return ControlError(request.json,
                        "lista de bans cheia (" + std::to_string(kMaxBans) + "); remova algum");
  } else {
    bans.push_back(ban);
  }
  std::string error;
  if (!moderation.ban_path.empty() && !SaveBanFile(moderation.ban_path, bans, error)) {
    LogFailure("controle: ban de %s não aplicado: %s", BanTargetText(ban.target).c_str(),
               error.c_str());
    return ControlError(request.json, "ban não aplicado: " + error);
  }
  moderation.bans = std::move(bans);
  Recompile(ctx, moderation, wall_now);
  const std::string target = BanTargetText(ban.target);
  const std::string until = ban.expires == 0 ? "sem fim" : "até " + UtcTimeText(ban.expires);
  LogWarning("controle: ban de %s (%s) pelo uid %u: %s", target.c_str(), until.c_str(),
             static_cast<unsigned>(operator_uid),
             ban.reason.empty() ? "sem motivo" : ban.reason.c_str());

  // Whoever the ban covers goes now, seat and all.
  std::vector<Peer*> covered;
  if (ban.target.kind == BanKind::kUser) {
    covered = PeersWhere(ctx, [&](const Peer& peer) {
      return peer.client_id >= 0 && peer.user_id == ban.target.uid;
    });
  } else if (ban.target.kind == BanKind::kIPv4) {
    covered = PeersWhere(
        ctx, [&](const Peer& peer) { return BanCovers(ban.target, AddressTarget(peer.addr)); });
  }
  const std::string reason = ban.reason.empty() ? kBanReason : "Banido: " + ban.reason;
  std::size_t kicked = KickAll(ctx, covered, reason, "desconectado pelo ban", operator_uid);
  if (ban.target.kind == BanKind::kUser) {
    // A seat the uid holds for a rejoin goes too.
    const auto held = ctx.user_client.find(ban.target.uid);
    if (held != ctx.user_client.end()) {
      const std::int32_t client_id = held->second;
      const Room* room = RoomOfClient(ctx, client_id);
      if (room != nullptr && HasSeat(*room, client_id)) {
        RemoveClientFromRoom(ctx, client_id);
        DropOverflowedPeers(ctx);
        ++kicked;
      }
    }
  }
  return Done(request.json, std::string(renewed ? "ban renovado: " : "ban: ") + target + " (" +
                                until + "); " + std::to_string(kicked) +
                                " desconectado(s)");
}

ControlReply Unban(ServerCtx& ctx, Moderation& moderation, const ControlRequest& request,
                   uid_t operator_uid, std::int64_t wall_now) {
  if (const auto refusal = RefuseWhileUnreadable(moderation, request.json)) return *refusal;
  std::vector<Ban> bans = moderation.bans;
  const auto same = FindBan(bans, request.target);
  const std::string target = BanTargetText(request.target);
  if (same == bans.end()) return ControlError(request.json, target + " não está banido");
  bans.erase(same);
  std::string error;
  if (!moderation.ban_path.empty() && !SaveBanFile(moderation.ban_path, bans, error)) {
    LogFailure("controle: ban de %s não removido: %s", target.c_str(), error.c_str());
    return ControlError(request.json, "ban não removido: " + error);
  }
  moderation.bans = std::move(bans);
  Recompile(ctx, moderation, wall_now);
  LogWarning("controle: ban de %s removido pelo uid %u", target.c_str(),
             static_cast<unsigned>(operator_uid));
  return Done(request.json, "ban removido: " + target);
}

}  // namespace

bool LoadBans(ServerCtx& ctx, Moderation& moderation, std::int64_t wall_now, bool reload) {
  if (moderation.ban_path.empty()) return true;
  std::vector<Ban> bans;
  std::string error;
  if (!LoadBanFile(moderation.ban_path, wall_now, bans, error)) {
    moderation.load_error = error;
    LogWarning("arquivo de bans %s não lido: %s; seguem valendo os %zu bans anteriores",
               moderation.ban_path.c_str(), error.c_str(), moderation.bans.size());
    return false;
  }
  moderation.load_error.clear();
  moderation.bans = std::move(bans);
  Recompile(ctx, moderation, wall_now);
  // At start, a server without bans says nothing of them.
  if (reload || !moderation.bans.empty()) {
    LogEvent("bans lidos: %s (%zu)", moderation.ban_path.c_str(), moderation.bans.size());
  }
  return true;
}

void ModerationTurn(ServerCtx& ctx, Moderation& moderation, ControlMailbox& mailbox,
                    std::int64_t wall_now, const std::function<void()>& reopen) {
  LiftExpired(ctx, moderation, wall_now);
  if (!mailbox.Pending()) return;
  mailbox.ServeAll([&](ControlJob& job) {
    job.reply = RunControlRequest(ctx, moderation, job.request, job.operator_uid, wall_now, reopen);
  });
}

ControlReply RunControlRequest(ServerCtx& ctx, Moderation& moderation,
                               const ControlRequest& request, uid_t operator_uid,
                               std::int64_t wall_now, const std::function<void()>& reopen) {
  switch (request.verb) {
    case ControlVerb::kStatus: return Status(ctx, moderation, request.json);
    case ControlVerb::kPlayers: return Players(ctx, request.json);
    case ControlVerb::kRooms: return Rooms(ctx, request.json);
    case ControlVerb::kKick: return Kick(ctx, request, operator_uid);
    case ControlVerb::kBan: return BanCommand(ctx, moderation, request, operator_uid, wall_now);
    case ControlVerb::kUnban: return Unban(ctx, moderation, request, operator_uid, wall_now);
    case ControlVerb::kBans:
      return Answer(RenderBans(moderation.bans, wall_now, request.json));
    case ControlVerb::kReload:
      LogWarning("controle: recarga pedida pelo uid %u", static_cast<unsigned>(operator_uid));
      if (reopen) reopen();
      if (!moderation.load_error.empty()) {
        return ControlError(request.json, "arquivo de bans não lido: " + moderation.load_error +
                                              "; seguem valendo os " +
                                              std::to_string(moderation.bans.size()) +
                                              " bans anteriores");
      }
      return Done(request.json, "recarregado: capturas e página reabertas, " +
                                    std::to_string(moderation.bans.size()) + " ban(s) em vigor");
  }
  return ControlError(request.json, "comando desconhecido");
}

}  // namespace krv
