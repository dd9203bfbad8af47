// The server's admission, and its door: the table of UDP peers, which
// admits a source (FindOrAddPeer), hears it (TouchPeer), stands it
// (SetPeerClientId, SetPeerEstablished, SetPeerConnected), finds it
// (FindPeer, FindPeerByKey, FindEstablishedPeer, PeersWithClientId),
// erases it (ErasePeer), displaces it for a newcomer, lets it go when idle,
// late to log in or silent, and keeps the schedule of its due
// retransmissions. Below it in the unit: the standings it files peers by
// (peer_standing.h), the address index (address_index.h), the peer record
// (peer.h); beside it, the per-source rate table and allowances
// (rate_limits.h, rpc_allowance.h). The lobby thread owns all of it.
//
// One Peer per source address that sent a datagram,
// found by its address in constant time, walked in ascending order of its
// text key "a.b.c.d:port" (made once per peer, for that order and for the
// logs), with an index from client id to the peers holding it, and a
// retransmission schedule that finds the peers with a transmission due
// without looking at the others.
//
// Guarantees: a Peer never moves while it is in the table; the table never
// holds more than `capacity` entries. While it has room every newcomer is
// simply added, however many entries its address or /24 holds already; at
// the capacity a newcomer takes the place of the entry that has held its
// place longest without making progress (the order is in
// peer_standing.h): within its own address once that holds `per_address`
// entries without a login, within its /24 once that holds `per_subnet`,
// then table-wide, a client in the middle of its handshake being the
// newest. Logged-in entries yield only when the caller passes a LoginYield:
// one silent for `yield_silence`, or one of the address (/24) holding the
// most logged-in entries past `logins_per_address` (`logins_per_subnet`).
// An entry that is not established, holds no client id and has received
// nothing for `idle_seconds` is removed by RemoveIdlePeers; the peers
// connected or established without a login for `login_seconds`, and every
// peer silent for `silence_seconds`, are handed out by PeerPastLoginAge and
// PeerPastSilence for the caller to drop. A peer with messages awaiting
// acknowledgement is in the schedule under a time no later than the
// earliest last transmission among them; acknowledgements and resets only
// make the true time later, so the schedule is never late.
//
// The caller must change a peer's client id only through SetPeerClientId,
// its established flag only through SetPeerEstablished and its connected
// flag only through SetPeerConnected (the table counts and files the peer
// by them), call TouchPeer whenever a datagram
// arrives from a peer or a peer loses its session without one (the idle
// clock then starts over), call NoteReliableSend after every first
// transmission of a reliable message, and RescheduleRetransmission after
// servicing a peer it was handed by PeersWithTransmissionDue. Times passed
// in never run backwards.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admission/address_index.h"
#include "admission/peer.h"
#include "admission/peer_standing.h"
#include "admission/rpc_allowance.h"
#include "transport/transport.h"

namespace krv {

// A stray address's entry outlives its 15-second rate-limit block by far, so
// a blocked flooder cannot clear its block by going quiet; a real client
// that has not completed its handshake in two minutes starts over anyway.
inline constexpr double kPeerIdleSeconds = 120;
// Ten times the players a small box serves, and at under 600 bytes an entry
// without a login (some 55 MB in all) well within its memory: a flood of
// spoofed sources fills the table to here and no further, and the idle
// removal then frees it again.
inline constexpr std::size_t kPeerTableCapacity = 100000;
// Entries without a login one IPv4 address, and one /24, may hold in a full
// table before a newcomer from there takes the place of one of them rather
// than of an entry elsewhere: far more players than log in at the same
// moment behind one NAT, and a small share of the table however many ports
// a host uses. While the table has room they do not bind.
inline constexpr std::size_t kPeersPerAddress = 64;
inline constexpr std::size_t kPeersPerSubnet = 256;
// Logged-in entries one address, and one /24, may hold in a full table
// before a newcomer may take the place of one of theirs: a carrier's NAT
// puts a few thousand subscribers behind one address, and the table holds
// 100,000, so two such hosts without forging cannot hold it all.
inline constexpr std::size_t kLoginsPerAddress = 4096;
inline constexpr std::size_t kLoginsPerSubnet = 16384;
// A logged-in peer silent this long yields its entry to a newcomer in a
// full table. While it queues the server sends a client an update every
// second, which it acknowledges at once, and otherwise the client keeps
// its session alive with pings; a forger must reach each of
// the 100,000 entries it holds this often, 10,000 datagrams a second.
inline constexpr double kPeerYieldSeconds = 10;
// An arrival younger than this goes only when nothing else can: a real
// client connects, establishes and logs in within a few round trips.
inline constexpr double kNewcomerSeconds = 2;
// A real client logs in a round trip after its greeting; an entry that has
// not this long after its Connect (or, with none, its establishment) is
// dropped.
inline constexpr double kPeerLoginSeconds = 30;
// A client keeps its session alive with pings; one silent this long has
// gone, and whoever forged its address would otherwise hold its entry for
// good.
inline constexpr double kPeerSilenceSeconds = 300;

struct PeerTable {
  std::map<std::string, Peer> by_key;  // owns the peers; ascending key order
  AddressIndex<Peer> by_address;
  // Peers holding each client id, in key order.
  std::unordered_map<std::int32_t, std::vector<Peer*>> by_client;
  // The peers by standing and by the time they were last heard from.
  PeerStandings standings;
  // What all the peers' receive windows hold together.
  HeldPool held;
  // Peers with messages awaiting acknowledgement, by (at the latest) the
  // earliest last transmission among them.
  std::set<std::pair<double, Peer*>> retransmit_schedule;
  std::size_t capacity = kPeerTableCapacity;
  double idle_seconds = kPeerIdleSeconds;
  std::size_t per_address = kPeersPerAddress;
  std::size_t per_subnet = kPeersPerSubnet;
  double login_seconds = kPeerLoginSeconds;
  double silence_seconds = kPeerSilenceSeconds;
  std::size_t logins_per_address = kLoginsPerAddress;
  std::size_t logins_per_subnet = kLoginsPerSubnet;
  double yield_silence = kPeerYieldSeconds;
  double newcomer_seconds = kNewcomerSeconds;
  double now = 0;  // the latest time the table was given
  MinuteNotice full_notice;  // newcomers turned away from a full table
  // Entries displaced by newcomers since start, by reason, and what the
  // last log line left to the next one: one line for entries without a
  // login, one for logged-in entries.
  std::array<std::uint64_t, kDisplacementReasons> displaced{};
  std::array<std::uint64_t, kDisplacementReasons> displaced_unreported{};
  MinuteNotice displaced_notice;
  MinuteNotice logins_displaced_notice;
  // Entries with established set, and entries holding a client id.
  std::size_t established_count = 0;
  std::size_t client_id_count = 0;
  // Since start: datagrams from new addresses turned away because the table
  // was full, and entries removed for idling.
  std::uint64_t new_addresses_ignored = 0;
  std::uint64_t idle_removed = 0;
};

// "a.b.c.d:port" for an IPv4 socket address.
std::string PeerKey(const sockaddr_in& addr);

std::size_t PeerCount(const PeerTable& table);
// The peer of this source address, or null: a few slots of the address
// index, whatever the count.
Peer* FindPeer(PeerTable& table, const sockaddr_in& addr);
const Peer* FindPeer(const PeerTable& table, const sockaddr_in& addr);
// Asks the processor for the index slot of this source address ahead of a
// FindPeer soon after (and PrefetchPeer, peer.h, for the peer it finds).
void PrefetchPeerSlot(const PeerTable& table, const sockaddr_in& addr);
// How a logged-in entry yields its place: which ones hold a seat, and the
// caller's drop of one (which must erase it from the table, and may send
// and change rooms, but must erase no other entry).
struct LoginYield {
  SeatCheck seats;
  void* owner = nullptr;
  void (*drop)(void* owner, Peer& peer, Displacement why) = nullptr;
};

// The peer of this source address, added with initial values (its receive
// windows drawing on the table's HeldPool) if it is new, in the place of
// another entry when the table is full (logged at most once a minute).
// Logged-in entries yield only with a `yield`. Null when it is new and no
// entry may make room; that is logged at most once a minute too.
Peer* FindOrAddPeer(PeerTable& table, const sockaddr_in& addr, double now,
                    const LoginYield* yield = nullptr);
// The peer of this key text, or null.
Peer* FindPeerByKey(PeerTable& table, const std::string& key);
// Erases the peer, giving back what its receive windows held.
void ErasePeer(PeerTable& table, Peer& peer);
// Erases an entry that never got as far as a session, counting it among
// the idle entries removed (`idle_removed`).
void RemoveIdlePeer(PeerTable& table, Peer& peer);

void SetPeerClientId(PeerTable& table, Peer& peer, std::int32_t client_id);
void SetPeerEstablished(PeerTable& table, Peer& peer, bool established);
void SetPeerConnected(PeerTable& table, Peer& peer, bool connected);
// First peer in key order with this client id that is established.
Peer* FindEstablishedPeer(PeerTable& table, std::int32_t client_id);
// Every peer holding this client id, in key order (empty for none).
std::vector<Peer*> PeersWithClientId(PeerTable& table, std::int32_t client_id);

// A reliable message was first transmitted to the peer at `sent_at`.
void NoteReliableSend(PeerTable& table, Peer& peer, double sent_at);
// Files the peer under the earliest last transmission of what it has
// pending, or takes it out of the schedule when nothing is.
void RescheduleRetransmission(PeerTable& table, Peer& peer);
// The peers the schedule holds due at `now` (TransmissionDue), the `limit`
// due longest at the most, in ascending key order; possibly some whose due
// messages have been acknowledged since. Costs O(k log k) for the k
// returned.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
std::vector<Peer*> PeersWithTransmissionDue(const PeerTable& table, double now,
                                            std::size_t limit = kNoLimit);

// Starts the peer's idle and silence clocks over at `now`.
void TouchPeer(PeerTable& table, Peer& peer, double now);
// Removes the entries idle for `idle_seconds` that are strays (not
// connected, not established, no client id), `limit` at the most. Costs
// what it removes, not what the table holds. Returns how many went.
std::size_t RemoveIdlePeers(PeerTable& table, double now, std::size_t limit = kNoLimit);
// The peer connected or established longest without a login, if that is
// `login_seconds` or more at `now`; else null. The caller drops it, then
// asks again.
Peer* PeerPastLoginAge(PeerTable& table, double now);
// The peer heard from longest ago, if that is `silence_seconds` or more at
// `now`; else null. The caller drops it, then asks again.
Peer* PeerPastSilence(PeerTable& table, double now);

}  // namespace krv
