// The table of UDP peers: one Peer per source address that sent a datagram,
// found by its address in constant time, walked in ascending order of its
// text key "a.b.c.d:port" (made once per peer, for that order and for the
// logs), with an index from client id to the peers holding it, and a
// retransmission schedule that finds the peers with a transmission due
// without looking at the others.
//
// Guarantees: a Peer never moves while it is in the table; the table never
// holds more than `capacity` entries; an entry that is not established,
// holds no client id and has received nothing for `idle_seconds` is removed
// by RemoveIdlePeers; an established peer is never removed here. A peer
// with messages awaiting acknowledgement is in the schedule under a time no
// later than the earliest last transmission among them; acknowledgements
// and resets only make the true time later, so the schedule is never late.
//
// The caller must change a peer's client id only through SetPeerClientId
// and its established flag only through SetPeerEstablished (the table counts
// both), call TouchPeer whenever a datagram arrives from a peer or a peer
// loses its session without one (the idle clock then starts over), call
// NoteReliableSend after every first transmission of a reliable message,
// and RescheduleRetransmission after servicing a peer it was handed by
// PeersWithTransmissionDue.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lobby/address_index.h"
#include "transport/transport.h"

namespace krv {

// A stray address's entry outlives its 15-second rate-limit block by far, so
// a blocked flooder cannot clear its block by going quiet; a real client
// that has not completed its handshake in two minutes starts over anyway.
inline constexpr double kPeerIdleSeconds = 120;
// Ten times the players a small box serves, and at a few kilobytes per
// entry well within its memory: a flood of spoofed sources fills the table
// to here and no further, and the idle removal then frees it again.
inline constexpr std::size_t kPeerTableCapacity = 100000;

struct Peer {
  sockaddr_in addr{};
  bool established = false;
  std::int32_t peer_num = 0;
  std::int32_t client_id = -1;  // set only through SetPeerClientId
  std::int64_t user_id = 0;
  std::array<std::uint8_t, 16> identity{};
  double rate_window_start = 0;
  std::uint32_t rate_window_count = 0;
  std::uint32_t rate_strikes = 0;
  double blocked_until = 0;
  bool version_check_sent = false;
  ReliableState reliable;
  // Set when a send found the peer's send queue full; the peer is then
  // dropped where no handler holds a reference to it (SendRpc's caller may
  // be walking a room that the drop changes).
  bool send_overflow = false;

  // Kept by the table.
  const std::string* key = nullptr;  // the table's key text of this peer
  double idle_since = 0;
  bool idle_listed = false;
  std::list<Peer*>::iterator idle_entry;
  double scheduled_from = 0;  // its time in the retransmission schedule
  bool scheduled = false;
};

struct PeerTable {
  std::map<std::string, Peer> by_key;  // owns the peers; ascending key order
  AddressIndex by_address;
  // Peers holding each client id, in key order.
  std::unordered_map<std::int32_t, std::vector<Peer*>> by_client;
  // Peers by the time of their last datagram or lost session, oldest first.
  std::list<Peer*> idle;
  // What all the peers' receive windows hold together.
  HeldPool held;
  // Peers with messages awaiting acknowledgement, by (at the latest) the
  // earliest last transmission among them.
  std::set<std::pair<double, Peer*>> retransmit_schedule;
  std::size_t capacity = kPeerTableCapacity;
  double idle_seconds = kPeerIdleSeconds;
  bool full_reported = false;
  double full_reported_at = 0;
  // Entries with established set, and entries holding a client id.
  std::size_t established_count = 0;
  std::size_t client_id_count = 0;
};

// "a.b.c.d:port" for an IPv4 socket address.
std::string PeerKey(const sockaddr_in& addr);

std::size_t PeerCount(const PeerTable& table);
Peer* FindPeer(PeerTable& table, const sockaddr_in& addr);
// The peer of this source address, added with initial values (its receive
// windows drawing on the table's HeldPool) if it is new. Null when it is new
// and the table is full; that is logged at most once a minute.
Peer* FindOrAddPeer(PeerTable& table, const sockaddr_in& addr, double now);
// The peer of this key text, or null.
Peer* FindPeerByKey(PeerTable& table, const std::string& key);
// Erases the peer, giving back what its receive windows held.
void ErasePeer(PeerTable& table, Peer& peer);

void SetPeerClientId(PeerTable& table, Peer& peer, std::int32_t client_id);
void SetPeerEstablished(PeerTable& table, Peer& peer, bool established);
// First peer in key order with this client id that is established.
Peer* FindEstablishedPeer(PeerTable& table, std::int32_t client_id);
// Every peer holding this client id, in key order (empty for none).
std::vector<Peer*> PeersWithClientId(PeerTable& table, std::int32_t client_id);

// A reliable message was first transmitted to the peer at `sent_at`.
void NoteReliableSend(PeerTable& table, Peer& peer, double sent_at);
// Files the peer under the earliest last transmission of what it has
// pending, or takes it out of the schedule when nothing is.
void RescheduleRetransmission(PeerTable& table, Peer& peer);
// The peers the schedule holds due at `now` (TransmissionDue), in ascending
// key order; possibly some whose due messages have been acknowledged since.
std::vector<Peer*> PeersWithTransmissionDue(const PeerTable& table, double now);

// Starts the peer's idle clock over at `now`.
void TouchPeer(PeerTable& table, Peer& peer, double now);
// Removes every entry idle for `idle_seconds` that is not established and
// holds no client id. Costs what it removes, not what the table holds.
void RemoveIdlePeers(PeerTable& table, double now);

}  // namespace krv
