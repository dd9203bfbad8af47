#include "admission/peer_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "admission/peer_books.h"
#include "log/log.h"

namespace krv {

namespace {

void Advance(PeerTable& table, double now) {
  if (now > table.now) table.now = now;
}

// Counts the displacement and, unless a line went out less than a minute
// ago, says how many entries were displaced since the last line: one line
// for entries without a login, one for logged-in entries.
void NoteDisplacement(PeerTable& table, Displacement why, double now) {
  const auto reason = static_cast<std::size_t>(why);
  ++table.displaced[reason];
  ++table.displaced_unreported[reason];
  auto& counts = table.displaced_unreported;
  const auto count = [&](Displacement d) {
    return static_cast<unsigned long long>(counts[static_cast<std::size_t>(d)]);
  };
  const bool logged_in = why == Displacement::kSilentLogin || why == Displacement::kLoginShare;
  // The notice says when a line is due; the counts by reason say what it holds.
  if (NoticeDue(logged_in ? table.logins_displaced_notice : table.displaced_notice, now) == 0) {
    return;
  }
  if (logged_in) {
    LogWarning("tabela de peers: %llu entradas com login cederam o lugar a endereços novos "
               "(silenciosas: %llu, acima da parte do endereço ou /24: %llu; peers=%zu)",
               count(Displacement::kSilentLogin) + count(Displacement::kLoginShare),
               count(Displacement::kSilentLogin), count(Displacement::kLoginShare),
               table.by_key.size());
    counts[static_cast<std::size_t>(Displacement::kSilentLogin)] = 0;
    counts[static_cast<std::size_t>(Displacement::kLoginShare)] = 0;
  } else {
    LogWarning("tabela de peers: %llu entradas sem login cederam o lugar a endereços novos "
               "(tabela cheia: %llu, limite por endereço: %llu, limite por /24: %llu; peers=%zu)",
               count(Displacement::kTableFull) + count(Displacement::kAddressCap) +
                   count(Displacement::kSubnetCap),
               count(Displacement::kTableFull), count(Displacement::kAddressCap),
               count(Displacement::kSubnetCap), table.by_key.size());
    counts[static_cast<std::size_t>(Displacement::kTableFull)] = 0;
    counts[static_cast<std::size_t>(Displacement::kAddressCap)] = 0;
    counts[static_cast<std::size_t>(Displacement::kSubnetCap)] = 0;
  }
}

AdmissionRules RulesOf(const PeerTable& table) {
  AdmissionRules rules;
  rules.per_address = table.per_address;
  rules.per_subnet = table.per_subnet;
  rules.logins_per_address = table.logins_per_address;
  rules.logins_per_subnet = table.logins_per_subnet;
  rules.yield_silence = table.yield_silence;
  rules.newcomer_seconds = table.newcomer_seconds;
  return rules;
}

// Makes room for a newcomer from `addr`; false when none can be made.
bool MakeRoom(PeerTable& table, const sockaddr_in& addr, double now, const LoginYield* yield) {
  const bool at_capacity = table.by_key.size() >= table.capacity;
  Displacement why = Displacement::kTableFull;
  Peer* displaced =
      ChooseDisplaced(table.standings, ntohl(addr.sin_addr.s_addr), RulesOf(table), now,
                      at_capacity, yield != nullptr ? &yield->seats : nullptr, why);
  if (displaced != nullptr) {
    NoteDisplacement(table, why, now);
    if (displaced->client_id >= 0 && yield != nullptr && yield->drop != nullptr) {
      yield->drop(yield->owner, *displaced, why);
    } else {
      ErasePeer(table, *displaced);
    }
    return true;
  }
  if (!at_capacity) return true;
  ++table.new_addresses_ignored;
  if (NoticeDue(table.full_notice, now) != 0) {
    LogWarning("tabela de peers cheia: peers=%zu, datagramas de endereços novos ignorados",
               table.by_key.size());
  }
  return false;
}

bool KeyBefore(const Peer* a, const Peer* b) {
  return PeerBooks::KeyText(*a) < PeerBooks::KeyText(*b);
}

bool Scheduled(const Peer& peer) { return PeerBooks::Place(peer).scheduled; }

void Unschedule(PeerTable& table, Peer& peer) {
  if (!Scheduled(peer)) return;
  table.retransmit_schedule.erase({PeerBooks::ScheduledFrom(peer), &peer});
  PeerBooks::Place(peer).scheduled = false;
}

void Schedule(PeerTable& table, Peer& peer, double from) {
  Unschedule(table, peer);
  table.retransmit_schedule.emplace(from, &peer);
  PeerBooks::ScheduledFrom(peer) = from;
  PeerBooks::Place(peer).scheduled = true;
}

// Takes the peer out of the index of its client id.
void UnindexClient(PeerTable& table, Peer& peer) {
  if (peer.client_id < 0) return;
  --table.client_id_count;
  const auto it = table.by_client.find(peer.client_id);
  if (it == table.by_client.end()) return;
  std::erase(it->second, &peer);
  if (it->second.empty()) table.by_client.erase(it);
}

}  // namespace

std::string PeerKey(const sockaddr_in& addr) {
  // Built in place and copied once, so that the string holds exactly its
  // text: a key kept for every entry of a full table is not given the slack
  // of a string grown by appending.
  char text[INET_ADDRSTRLEN + 6] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, INET_ADDRSTRLEN);
  const std::size_t address_len = std::strlen(text);
  const int port_len = std::snprintf(text + address_len, sizeof text - address_len, ":%u",
                                     static_cast<unsigned>(ntohs(addr.sin_port)));
  return std::string(text, address_len + static_cast<std::size_t>(port_len));
}

std::size_t PeerCount(const PeerTable& table) { return table.by_key.size(); }

Peer* FindPeer(PeerTable& table, const sockaddr_in& addr) {
  return FindAddress(table.by_address, AddressKey(addr));
}

const Peer* FindPeer(const PeerTable& table, const sockaddr_in& addr) {
  return FindAddress(table.by_address, AddressKey(addr));
}

void PrefetchPeerSlot(const PeerTable& table, const sockaddr_in& addr) {
  PrefetchAddress(table.by_address, AddressKey(addr));
}

Peer* FindOrAddPeer(PeerTable& table, const sockaddr_in& addr, double now,
                    const LoginYield* yield) {
  if (Peer* peer = FindPeer(table, addr)) return peer;
  Advance(table, now);
  if (!MakeRoom(table, addr, now, yield)) return nullptr;
  const auto [it, inserted] = table.by_key.try_emplace(PeerKey(addr));
  Peer& peer = it->second;
  peer.addr = addr;
  PeerBooks::Key(peer) = &it->first;
  peer.reliable.pool = &table.held;
  InsertAddress(table.by_address, AddressKey(addr), &peer);
  AdmitPeer(table.standings, peer, ntohl(addr.sin_addr.s_addr), table.now);
  return &peer;
}

Peer* FindPeerByKey(PeerTable& table, const std::string& key) {
  const auto it = table.by_key.find(key);
  return it == table.by_key.end() ? nullptr : &it->second;
}

void ErasePeer(PeerTable& table, Peer& peer) {
  ResetTransport(peer.reliable);
  Unschedule(table, peer);
  ForgetPeer(table.standings, peer);
  UnindexClient(table, peer);
  if (peer.established) --table.established_count;
  EraseAddress(table.by_address, AddressKey(peer.addr));
  const std::string key = PeerBooks::KeyText(peer);
  table.by_key.erase(key);
}

void RemoveIdlePeer(PeerTable& table, Peer& peer) {
  ErasePeer(table, peer);
  ++table.idle_removed;
}

void SetPeerClientId(PeerTable& table, Peer& peer, std::int32_t client_id) {
  if (peer.client_id == client_id) return;
  UnindexClient(table, peer);
  peer.client_id = client_id;
  StandPeer(table.standings, peer, table.now);
  if (client_id < 0) return;
  ++table.client_id_count;
  std::vector<Peer*>& holders = table.by_client[client_id];
  holders.insert(std::upper_bound(holders.begin(), holders.end(), &peer, KeyBefore), &peer);
}

void SetPeerEstablished(PeerTable& table, Peer& peer, bool established) {
  if (peer.established == established) return;
  peer.established = established;
  StandPeer(table.standings, peer, table.now);
  if (established) {
    ++table.established_count;
  } else {
    --table.established_count;
  }
}

void SetPeerConnected(PeerTable& table, Peer& peer, bool connected) {
  if (peer.connected == connected) return;
  peer.connected = connected;
  StandPeer(table.standings, peer, table.now);
}

Peer* FindEstablishedPeer(PeerTable& table, std::int32_t client_id) {
  const auto it = table.by_client.find(client_id);
  if (it == table.by_client.end()) return nullptr;
  for (Peer* peer : it->second) {
    if (peer->established) return peer;
  }
  return nullptr;
}

std::vector<Peer*> PeersWithClientId(PeerTable& table, std::int32_t client_id) {
  const auto it = table.by_client.find(client_id);
  return it == table.by_client.end() ? std::vector<Peer*>{} : it->second;
}

void NoteReliableSend(PeerTable& table, Peer& peer, double sent_at) {
  // Filed already under an earlier time, it is found in time for this one.
  if (Scheduled(peer) && PeerBooks::ScheduledFrom(peer) <= sent_at) return;
  Schedule(table, peer, sent_at);
}

void RescheduleRetransmission(PeerTable& table, Peer& peer) {
  const double earliest = EarliestTransmission(peer.reliable);
  if (earliest == std::numeric_limits<double>::infinity()) {
    Unschedule(table, peer);
  } else if (!Scheduled(peer) || PeerBooks::ScheduledFrom(peer) != earliest) {
    Schedule(table, peer, earliest);
  }
}

std::vector<Peer*> PeersWithTransmissionDue(const PeerTable& table, double now,
                                            std::size_t limit) {
  std::vector<Peer*> due;
  for (const auto& [from, peer] : table.retransmit_schedule) {
    if (due.size() >= limit || !TransmissionDue(from, now)) break;
    due.push_back(peer);
  }
  std::sort(due.begin(), due.end(), KeyBefore);
  return due;
}

void TouchPeer(PeerTable& table, Peer& peer, double now) {
  Advance(table, now);
  HearPeer(table.standings, peer, table.now);
}

std::size_t RemoveIdlePeers(PeerTable& table, double now, std::size_t limit) {
  Advance(table, now);
  std::size_t removed = 0;
  while (removed < limit) {
    Peer* peer = OldestWithoutLogin(table.standings, PeerStanding::kUnestablished);
    if (peer == nullptr || now - PeerFiledAt(*peer) < table.idle_seconds) break;
    RemoveIdlePeer(table, *peer);
    ++removed;
  }
  return removed;
}

Peer* PeerPastLoginAge(PeerTable& table, double now) {
  Peer* peer = OldestWithoutLogin(table.standings, PeerStanding::kEstablished);
  return peer != nullptr && now - PeerFiledAt(*peer) >= table.login_seconds ? peer : nullptr;
}

Peer* PeerPastSilence(PeerTable& table, double now) {
  Peer* peer = LongestSilent(table.standings);
  return peer != nullptr && now - PeerHeardAt(*peer) >= table.silence_seconds ? peer : nullptr;
}

}  // namespace krv
