// What the peer table weighs when it must make room and when it lets an
// entry go: each peer's standing (not established, established without a
// login, logged in), when it was last heard from, and the entries without a
// login grouped by IPv4 address and by /24.
//
// Guarantees, all at O(1) a call:
// - the entries without a login are found oldest first, table-wide and
//   within their address and their /24: those never established by the
//   time they were last heard from, those established by the time they
//   became so;
// - every entry is found by the time it was last heard from, oldest first;
// - ChooseDisplaced never names a logged-in entry: a newcomer whose address
//   (or /24) holds its cap of entries without a login takes the place of
//   the least valuable of them, and at the table's capacity of the least
//   valuable in the table; never established goes before established.
//
// The caller must call StandPeer after every change of a peer's
// established flag or client id, HearPeer for every datagram, ForgetPeer
// before the peer goes, and pass times that never run backwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "lobby/intrusive_list.h"

namespace krv {

struct Peer;

enum class PeerStanding : std::uint8_t { kUnestablished = 0, kEstablished = 1, kLoggedIn = 2 };

// Why a newcomer took an entry's place, in the order ChooseDisplaced tries.
enum class Displacement : std::uint8_t { kAddressCap = 0, kSubnetCap = 1, kTableFull = 2 };
inline constexpr std::size_t kDisplacementReasons = 3;

// Where each of the orders below threads a peer (its hooks in PeerPlace).
ListHook<Peer>& HeardHook(Peer& peer);
ListHook<Peer>& TableHook(Peer& peer);
ListHook<Peer>& AddressHook(Peer& peer);
ListHook<Peer>& SubnetHook(Peer& peer);

// Where the table has filed a peer for this.
struct PeerPlace {
  PeerStanding standing = PeerStanding::kUnestablished;
  std::uint32_t host = 0;    // IPv4 address, host order
  double heard_at = 0;  // its last datagram
  // When it was last filed at the back of its standing's lists: when it
  // took its standing, or, not established, when it was last heard from.
  double filed_at = 0;
  ListHook<Peer> heard;      // in PeerStandings::heard
  ListHook<Peer> table;      // in PeerStandings::without_login
  ListHook<Peer> address;    // in its address's group
  ListHook<Peer> subnet;     // in its /24's group
};

// The entries without a login of one address or one /24, by standing, and
// how many there are. One exists for every address a flood forges, so it
// is kept to its two lists and a count.
template <ListHook<Peer>& (*HookOf)(Peer&)>
struct PeerGroup {
  std::array<IntrusiveList<Peer, HookOf>, 2> by_standing;
  std::uint32_t size = 0;
};

struct PeerStandings {
  IntrusiveList<Peer, HeardHook> heard;
  std::array<IntrusiveList<Peer, TableHook>, 2> without_login;  // by standing
  std::unordered_map<std::uint32_t, PeerGroup<AddressHook>> addresses;
  std::unordered_map<std::uint32_t, PeerGroup<SubnetHook>> subnets;  // by address >> 8
};

PeerStanding StandingOf(const Peer& peer);

// Files a new peer from `host`, heard from at `now`, as not established.
void AdmitPeer(PeerStandings& standings, Peer& peer, std::uint32_t host, double now);
// Refiles the peer under its standing now, if that changed at `now`.
void StandPeer(PeerStandings& standings, Peer& peer, double now);
// The peer was heard from at `now`.
void HearPeer(PeerStandings& standings, Peer& peer, double now);
void ForgetPeer(PeerStandings& standings, Peer& peer);

// The entry a newcomer from `host` takes the place of, or null when it may
// simply be added (or, with `at_capacity`, when every entry is logged in).
Peer* ChooseDisplaced(PeerStandings& standings, std::uint32_t host, std::size_t per_address,
                      std::size_t per_subnet, bool at_capacity, Displacement& why);

// The oldest entry of that standing without a login, or null.
Peer* OldestWithoutLogin(const PeerStandings& standings, PeerStanding standing);
// The entry heard from longest ago, or null.
Peer* LongestSilent(const PeerStandings& standings);

}  // namespace krv
