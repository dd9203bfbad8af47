#include "lobby/peer_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace krv {

namespace {

// At most one "table full" line in this many seconds, however long the
// flood lasts.
constexpr double kFullReportIntervalSeconds = 60;

void Unlist(PeerTable& table, Peer& peer) {
  if (!peer.idle_listed) return;
  table.idle.erase(peer.idle_entry);
  peer.idle_listed = false;
}

// Orders by key text instead of by pointer, so that results do not depend on where peers lie in
// memory.
bool KeyBefore(const Peer* a, const Peer* b) { return *a->key < *b->key; }

void Unschedule(PeerTable& table, Peer& peer) {
  if (!peer.scheduled) return;
  // The entry is found by time and pointer together, so scheduled_from must still be the time it
  // was filed under.
  table.retransmit_schedule.erase({peer.scheduled_from, &peer});
  peer.scheduled = false;
}

void Schedule(PeerTable& table, Peer& peer, double from) {
  Unschedule(table, peer);
  table.retransmit_schedule.emplace(from, &peer);
  peer.scheduled_from = from;
  peer.scheduled = true;
}

}  // namespace

std::string PeerKey(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::size_t PeerCount(const PeerTable& table) { return table.by_key.size(); }

Peer* FindPeer(PeerTable& table, const sockaddr_in& addr) {
  return FindAddress(table.by_address, AddressKey(addr));
}

Peer* FindOrAddPeer(PeerTable& table, const sockaddr_in& addr, double now) {
  if (Peer* peer = FindPeer(table, addr)) return peer;
  if (table.by_key.size() >= table.capacity) {
    if (!table.full_reported || now - table.full_reported_at >= kFullReportIntervalSeconds) {
      std::fprintf(stderr,
                   "[krvserv] tabela de peers cheia: peers=%zu, datagramas de endereços novos "
                   "ignorados\n",
                   table.by_key.size());
      table.full_reported = true;
      table.full_reported_at = now;
    }
    return nullptr;
  }
  const auto [it, inserted] = table.by_key.try_emplace(PeerKey(addr));
  Peer& peer = it->second;
  peer.addr = addr;
  peer.key = &it->first;
  peer.reliable.pool = &table.held;
  InsertAddress(table.by_address, AddressKey(addr), &peer);
  TouchPeer(table, peer, now);
  return &peer;
}

Peer* FindPeerByKey(PeerTable& table, const std::string& key) {
  const auto it = table.by_key.find(key);
  return it == table.by_key.end() ? nullptr : &it->second;
}

void ErasePeer(PeerTable& table, Peer& peer) {
  ResetTransport(peer.reliable);
  Unschedule(table, peer);
  SetPeerClientId(table, peer, -1);
  SetPeerEstablished(table, peer, false);
  Unlist(table, peer);
  EraseAddress(table.by_address, AddressKey(peer.addr));
  const std::string key = *peer.key;
  table.by_key.erase(key);
}

void SetPeerClientId(PeerTable& table, Peer& peer, std::int32_t client_id) {
  if (peer.client_id == client_id) return;
  if (peer.client_id >= 0) {
    --table.client_id_count;
    const auto it = table.by_client.find(peer.client_id);
    if (it != table.by_client.end()) {
      std::erase(it->second, &peer);
      if (it->second.empty()) table.by_client.erase(it);
    }
  }
  peer.client_id = client_id;
  if (client_id < 0) return;
  ++table.client_id_count;
  std::vector<Peer*>& holders = table.by_client[client_id];
  holders.insert(std::upper_bound(holders.begin(), holders.end(), &peer, KeyBefore), &peer);
}

void SetPeerEstablished(PeerTable& table, Peer& peer, bool established) {
  if (peer.established == established) return;
  peer.established = established;
  if (established) {
    ++table.established_count;
  } else {
    --table.established_count;
  }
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
  // Returns a copy, so the caller can change client ids while walking it, though that edits the
  // table's own list.
  return it == table.by_client.end() ? std::vector<Peer*>{} : it->second;
}

void NoteReliableSend(PeerTable& table, Peer& peer, double sent_at) {
  // Filed already under an earlier time, it is found in time for this one.
  if (peer.scheduled && peer.scheduled_from <= sent_at) return;
  Schedule(table, peer, sent_at);
}

void RescheduleRetransmission(PeerTable& table, Peer& peer) {
  const double earliest = EarliestTransmission(peer.reliable);
  // Infinity means that nothing awaits retransmission, so the peer leaves the schedule. Otherwise
  // this corrects the time NoteReliableSend may have left too early.
  if (earliest == std::numeric_limits<double>::infinity()) {
    Unschedule(table, peer);
  } else if (!peer.scheduled || peer.scheduled_from != earliest) {
    Schedule(table, peer, earliest);
  }
}

std::vector<Peer*> PeersWithTransmissionDue(const PeerTable& table, double now) {
  std::vector<Peer*> due;
  for (const auto& [from, peer] : table.retransmit_schedule) {
    // The schedule runs from the earliest time on, so nothing after the first entry not yet due
    // needs a look.
    if (!TransmissionDue(from, now)) break;
    due.push_back(peer);
  }
  std::sort(due.begin(), due.end(), KeyBefore);
  return due;
}

void TouchPeer(PeerTable& table, Peer& peer, double now) {
  peer.idle_since = now;
  if (peer.established || peer.client_id >= 0) {
    // Not removed for idleness while its session lasts, so it stays off the
    // list, and a datagram from it costs no list work; the end of the
    // session touches it again.
    Unlist(table, peer);
    return;
  }
  if (peer.idle_listed) {
    table.idle.splice(table.idle.end(), table.idle, peer.idle_entry);
    return;
  }
  peer.idle_entry = table.idle.insert(table.idle.end(), &peer);
  peer.idle_listed = true;
}

void RemoveIdlePeers(PeerTable& table, double now) {
  while (!table.idle.empty()) {
    Peer& peer = *table.idle.front();
    if (now - peer.idle_since < table.idle_seconds) return;
    if (peer.established || peer.client_id >= 0) {
      // Its session's own rules remove it; a lost session or its next
      // datagram puts it back on the list.
      Unlist(table, peer);
      continue;
    }
    ErasePeer(table, peer);
  }
}

}  // namespace krv
