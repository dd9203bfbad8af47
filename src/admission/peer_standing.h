// What the peer table weighs when it must make room and when it lets an
// entry go: each peer's standing (a stray that never connected, connected
// or established without a login, logged in), when it was last heard
// from, and the entries grouped by IPv4 address and by /24, those without
// a login apart from the logged-in ones.
//
// Guarantees, all at O(1) a call unless said otherwise:
// - strays are found by the time they were last heard from, oldest first,
//   table-wide and within their address and their /24;
// - entries connected or established without a login ("arrivals") are
//   found by the time of their Connect (or, with none, of their
//   establishment), oldest first, however much they send afterwards: a
//   client in the middle of its handshake is the newest of them;
// - logged-in entries are found by the time they were last heard from,
//   table-wide and within their address and their /24, and the address
//   and the /24 holding the most logged-in entries in O(log n);
// - every entry is found by the time it was last heard from, oldest first;
// - ChooseDisplaced makes room only at the table's capacity (a burst from
//   one address takes what it needs while there is room) and then takes,
//   in this order: the least valuable entry without a login of the
//   newcomer's own address, then of its /24, when that holds its share and
//   the entry is a stray or no newcomer any more; the stray heard from
//   longest ago; the logged-in entry silent longest, once silent for
//   `yield_silence` (seatless first); the oldest arrival that is no
//   newcomer; a logged-in entry of the address, then the /24, holding the
//   most logged-in entries past its share (seatless first, silent longest
//   first); the oldest arrival however new. The newest arrival is the
//   last to go. Logged-in entries are weighed only when the caller says
//   which of them hold a seat.
//
// A peer is filed from AdmitPeer until ForgetPeer, and then filed nowhere:
// StandPeer and HearPeer leave such a peer alone. Only the peer table
// (peer_table.h) calls these.
//
// The caller must call StandPeer after every change of a peer's connected
// or established flag or its client id, HearPeer for every datagram,
// ForgetPeer before the peer goes, and pass times that never run
// backwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

#include "admission/intrusive_list.h"
#include "admission/peer.h"

namespace krv {

// Why a newcomer took an entry's place.
enum class Displacement : std::uint8_t {
  kAddressCap = 0,
  kSubnetCap = 1,
  kTableFull = 2,
  kSilentLogin = 3,  // a logged-in entry silent for the yield time
  kLoginShare = 4,   // a logged-in entry of an address or /24 past its share
};
inline constexpr std::size_t kDisplacementReasons = 5;

// The entries without a login of one address or one /24, strays and
// arrivals, and how many there are. One exists for every address a flood
// forges, so it is kept to its two lists and a count.
template <ListHook<Peer>& (*HookOf)(Peer&)>
struct PeerGroup {
  std::array<IntrusiveList<Peer, HookOf>, 2> by_standing;
  std::uint32_t size = 0;
};

// The logged-in entries of one address or one /24, silent longest first.
template <ListHook<Peer>& (*HookOf)(Peer&)>
struct LoginGroup {
  IntrusiveList<Peer, HookOf> heard;
  std::uint32_t size = 0;
};

// What ChooseDisplaced weighs.
struct AdmissionRules {
  std::size_t per_address = 0;  // entries without a login: the shares
  std::size_t per_subnet = 0;
  std::size_t logins_per_address = 0;  // logged-in entries: the shares
  std::size_t logins_per_subnet = 0;
  double yield_silence = 0;  // a logged-in entry silent this long yields
  double newcomer_seconds = 0;  // an arrival this young goes last
};

// Whether a logged-in peer holds a seat in a room; the lobby knows.
struct SeatCheck {
  const void* owner = nullptr;
  bool (*seated)(const void* owner, const Peer& peer) = nullptr;
};

// The lists thread each peer through the hooks of its place (PeerPlace).
// A logged-in peer is in no list of entries without a login, so the same
// hooks thread it through the logged-in lists.
struct PeerStandings {
  IntrusiveList<Peer, &Peer::HeardHook> heard;
  std::array<IntrusiveList<Peer, &Peer::TableHook>, 2> without_login;  // strays, arrivals
  std::unordered_map<std::uint32_t, PeerGroup<&Peer::AddressHook>> addresses;
  std::unordered_map<std::uint32_t, PeerGroup<&Peer::SubnetHook>> subnets;  // by address >> 8
  IntrusiveList<Peer, &Peer::TableHook> logged_in;  // silent longest first
  std::unordered_map<std::uint32_t, LoginGroup<&Peer::AddressHook>> login_addresses;
  std::unordered_map<std::uint32_t, LoginGroup<&Peer::SubnetHook>> login_subnets;
  // (logged-in entries, address or /24) of every group, for the largest.
  std::set<std::pair<std::uint32_t, std::uint32_t>> login_address_sizes;
  std::set<std::pair<std::uint32_t, std::uint32_t>> login_subnet_sizes;
};

// Files a new peer from `host`, heard from at `now`, as a stray.
void AdmitPeer(PeerStandings& standings, Peer& peer, std::uint32_t host, double now);
// Refiles the peer under its standing now, if that changed at `now`.
void StandPeer(PeerStandings& standings, Peer& peer, double now);
// The peer was heard from at `now`.
void HearPeer(PeerStandings& standings, Peer& peer, double now);
// Takes the peer out of every list: it is filed nowhere from here on.
void ForgetPeer(PeerStandings& standings, Peer& peer);

// The entry a newcomer from `host` takes the place of at `now`, or null
// when it may simply be added (or, with `at_capacity`, when none may go).
// Without `seats`, logged-in entries never go. Costs O(log n) at most.
Peer* ChooseDisplaced(PeerStandings& standings, std::uint32_t host, const AdmissionRules& rules,
                      double now, bool at_capacity, const SeatCheck* seats, Displacement& why);

// The oldest stray (kUnestablished) or arrival (kConnected, kEstablished),
// or null.
Peer* OldestWithoutLogin(const PeerStandings& standings, PeerStanding standing);
// The entry heard from longest ago, or null.
Peer* LongestSilent(const PeerStandings& standings);

}  // namespace krv
