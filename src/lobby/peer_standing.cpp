/*
 * Threads each admitted peer into lists kept in time order, so that the entry to drop is read off
 * a front instead of searched for. File and Unfile handle the table-wide, address and /24 lists
 * together, while the list by last datagram is kept apart and holds logged-in peers too. The
 * standing in peer.place says which lists hold a peer, so it may change only after Unfile has
 * taken the peer out and before File puts it back.
 */
#include "lobby/peer_standing.h"

#include "lobby/peer_table.h"

namespace krv {

namespace {

// The arrays indexed with this have two places, so kLoggedIn (2) would run past the end; callers
// turn it away first.
std::size_t Index(PeerStanding standing) { return static_cast<std::size_t>(standing); }

// Never established goes before established.
template <typename List>
Peer* LeastValuable(const std::array<List, 2>& by_standing) {
  Peer* peer = by_standing[0].front();
  return peer != nullptr ? peer : by_standing[1].front();
}

template <typename Groups>
void FileInGroup(Groups& groups, std::uint32_t key, std::size_t index, Peer& peer) {
  // The first peer of an address or /24 creates its group. The peer must not be in the group yet:
  // PushBack would merely move it, but the size would still grow.
  auto& group = groups.try_emplace(key).first->second;
  group.by_standing[index].PushBack(peer);
  ++group.size;
}

template <typename Groups>
void UnfileFromGroup(Groups& groups, std::uint32_t key, std::size_t index, Peer& peer) {
  const auto it = groups.find(key);
  if (it == groups.end()) return;
  // The size falls only when a peer was really unlinked, so it matches the two lists. At zero the
  // group goes, and the maps hold no address without entries.
  if (it->second.by_standing[index].Unlink(peer)) --it->second.size;
  if (it->second.size == 0) groups.erase(it);
}

void Unfile(PeerStandings& standings, Peer& peer) {
  PeerPlace& state = peer.place;
  if (state.standing == PeerStanding::kLoggedIn) return;
  const std::size_t index = Index(state.standing);
  standings.without_login[index].Unlink(peer);
  UnfileFromGroup(standings.addresses, state.host, index, peer);
  UnfileFromGroup(standings.subnets, state.host >> 8, index, peer);
}

// At the back of its standing's lists, filed at `now`.
void File(PeerStandings& standings, Peer& peer, double now) {
  PeerPlace& state = peer.place;
  state.filed_at = now;
  if (state.standing == PeerStanding::kLoggedIn) return;
  const std::size_t index = Index(state.standing);
  standings.without_login[index].PushBack(peer);
  FileInGroup(standings.addresses, state.host, index, peer);
  FileInGroup(standings.subnets, state.host >> 8, index, peer);
}

}  // namespace

ListHook<Peer>& HeardHook(Peer& peer) { return peer.place.heard; }
ListHook<Peer>& TableHook(Peer& peer) { return peer.place.table; }
ListHook<Peer>& AddressHook(Peer& peer) { return peer.place.address; }
ListHook<Peer>& SubnetHook(Peer& peer) { return peer.place.subnet; }

// The client id is looked at first, so a peer with one counts as logged in whatever its
// established flag says.
PeerStanding StandingOf(const Peer& peer) {
  if (peer.client_id >= 0) return PeerStanding::kLoggedIn;
  return peer.established ? PeerStanding::kEstablished : PeerStanding::kUnestablished;
}

void AdmitPeer(PeerStandings& standings, Peer& peer, std::uint32_t host, double now) {
  peer.place.host = host;
  peer.place.standing = StandingOf(peer);
  peer.place.heard_at = now;
  standings.heard.PushBack(peer);
  File(standings, peer, now);
}

void StandPeer(PeerStandings& standings, Peer& peer, double now) {
  const PeerStanding standing = StandingOf(peer);
  // Refiling under the same standing would renew filed_at and send the peer to the back, making it
  // look younger. Changing one valid client id for another ends here.
  if (standing == peer.place.standing) return;
  Unfile(standings, peer);
  peer.place.standing = standing;
  File(standings, peer, now);
}

void HearPeer(PeerStandings& standings, Peer& peer, double now) {
  PeerPlace& state = peer.place;
  state.heard_at = now;
  standings.heard.PushBack(peer);
  // Established entries keep their place: their age counts from the
  // handshake, however much they send afterwards.
  if (state.standing != PeerStanding::kUnestablished) return;
  // The standing stays the same; the peer is refiled to reach the back with a new filed_at, which
  // restarts its idle time.
  Unfile(standings, peer);
  File(standings, peer, now);
}

void ForgetPeer(PeerStandings& standings, Peer& peer) {
  Unfile(standings, peer);
  standings.heard.Unlink(peer);
  peer.place.standing = PeerStanding::kLoggedIn;  // filed nowhere now
}

Peer* ChooseDisplaced(PeerStandings& standings, std::uint32_t host, std::size_t per_address,
                      std::size_t per_subnet, bool at_capacity, Displacement& why) {
  const auto address = standings.addresses.find(host);
  // The address is tried before the /24, so an address at its cap gives up an entry of its own
  // rather than a neighbour's. With a cap of 4 and 4 entries, the fifth displaces one and the
  // group stays at 4.
  if (address != standings.addresses.end() && address->second.size >= per_address) {
    why = Displacement::kAddressCap;
    return LeastValuable(address->second.by_standing);
  }
  const auto subnet = standings.subnets.find(host >> 8);
  if (subnet != standings.subnets.end() && subnet->second.size >= per_subnet) {
    why = Displacement::kSubnetCap;
    return LeastValuable(subnet->second.by_standing);
  }
  if (!at_capacity) return nullptr;
  why = Displacement::kTableFull;
  return LeastValuable(standings.without_login);
}

Peer* OldestWithoutLogin(const PeerStandings& standings, PeerStanding standing) {
  if (standing == PeerStanding::kLoggedIn) return nullptr;
  return standings.without_login[Index(standing)].front();
}

Peer* LongestSilent(const PeerStandings& standings) { return standings.heard.front(); }

}  // namespace krv
