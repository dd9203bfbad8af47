#include "admission/peer_standing.h"

#include "admission/peer_books.h"

namespace krv {

namespace {

// Logged-in entries looked at for a seatless one before the first of them
// is taken anyway: a bound on the work of one admission, however many
// seated entries a forger keeps silent.
constexpr int kSeatScan = 16;

bool IsArrival(PeerStanding standing) {
  return standing == PeerStanding::kConnected || standing == PeerStanding::kEstablished;
}

std::size_t Index(PeerStanding standing) { return IsArrival(standing) ? 1 : 0; }

// A stray goes before an arrival.
template <typename List>
Peer* LeastValuable(const std::array<List, 2>& by_standing) {
  Peer* peer = by_standing[0].front();
  return peer != nullptr ? peer : by_standing[1].front();
}

template <typename Groups>
void FileInGroup(Groups& groups, std::uint32_t key, std::size_t index, Peer& peer) {
  auto& group = groups.try_emplace(key).first->second;
  group.by_standing[index].PushBack(peer);
  ++group.size;
}

template <typename Groups>
void UnfileFromGroup(Groups& groups, std::uint32_t key, std::size_t index, Peer& peer) {
  const auto it = groups.find(key);
  if (it == groups.end()) return;
  if (it->second.by_standing[index].Unlink(peer)) --it->second.size;
  if (it->second.size == 0) groups.erase(it);
}

using Sizes = std::set<std::pair<std::uint32_t, std::uint32_t>>;

template <typename Groups>
void FileLogin(Groups& groups, Sizes& sizes, std::uint32_t key, Peer& peer) {
  auto& group = groups.try_emplace(key).first->second;
  if (group.size > 0) sizes.erase({group.size, key});
  group.heard.PushBack(peer);
  ++group.size;
  sizes.emplace(group.size, key);
}

template <typename Groups>
void UnfileLogin(Groups& groups, Sizes& sizes, std::uint32_t key, Peer& peer) {
  const auto it = groups.find(key);
  if (it == groups.end() || !it->second.heard.Unlink(peer)) return;
  sizes.erase({it->second.size, key});
  if (--it->second.size == 0) {
    groups.erase(it);
  } else {
    sizes.emplace(it->second.size, key);
  }
}

template <typename Groups>
void HearLogin(Groups& groups, std::uint32_t key, Peer& peer) {
  const auto it = groups.find(key);
  if (it != groups.end()) it->second.heard.PushBack(peer);
}

void Unfile(PeerStandings& standings, Peer& peer) {
  PeerPlace& state = PeerBooks::Place(peer);
  if (!state.filed) return;
  state.filed = false;
  if (state.standing == PeerStanding::kLoggedIn) {
    standings.logged_in.Unlink(peer);
    UnfileLogin(standings.login_addresses, standings.login_address_sizes, state.host, peer);
    UnfileLogin(standings.login_subnets, standings.login_subnet_sizes, state.host >> 8, peer);
    return;
  }
  const std::size_t index = Index(state.standing);
  standings.without_login[index].Unlink(peer);
  UnfileFromGroup(standings.addresses, state.host, index, peer);
  UnfileFromGroup(standings.subnets, state.host >> 8, index, peer);
}

// At the back of its standing's lists, filed at `now`.
void File(PeerStandings& standings, Peer& peer, double now) {
  PeerPlace& state = PeerBooks::Place(peer);
  state.filed_at = now;
  state.filed = true;
  if (state.standing == PeerStanding::kLoggedIn) {
    standings.logged_in.PushBack(peer);
    FileLogin(standings.login_addresses, standings.login_address_sizes, state.host, peer);
    FileLogin(standings.login_subnets, standings.login_subnet_sizes, state.host >> 8, peer);
    return;
  }
  const std::size_t index = Index(state.standing);
  standings.without_login[index].PushBack(peer);
  FileInGroup(standings.addresses, state.host, index, peer);
  FileInGroup(standings.subnets, state.host >> 8, index, peer);
}

bool Seated(const SeatCheck& seats, const Peer& peer) {
  return seats.seated != nullptr && seats.seated(seats.owner, peer);
}

// From the front of a logged-in list, silent longest first: the first
// seatless entry among the first kSeatScan that pass `eligible`, else the
// first that passes; null when the front does not.
template <typename List, typename Eligible>
Peer* SeatlessFirst(const List& list, const SeatCheck& seats, Eligible eligible) {
  Peer* first = list.front();
  if (first == nullptr || !eligible(*first)) return nullptr;
  Peer* peer = first;
  for (int looked = 0; peer != nullptr && looked < kSeatScan && eligible(*peer); ++looked) {
    if (!Seated(seats, *peer)) return peer;
    peer = list.Next(*peer);
  }
  return first;
}

// A logged-in entry of the group holding the most, when that is past
// `share`.
template <typename Groups>
Peer* PastShare(const Groups& groups, const Sizes& sizes, std::size_t share,
                const SeatCheck& seats) {
  if (sizes.empty() || sizes.rbegin()->first <= share) return nullptr;
  const auto it = groups.find(sizes.rbegin()->second);
  if (it == groups.end()) return nullptr;
  return SeatlessFirst(it->second.heard, seats, [](const Peer&) { return true; });
}

}  // namespace

void AdmitPeer(PeerStandings& standings, Peer& peer, std::uint32_t host, double now) {
  PeerPlace& state = PeerBooks::Place(peer);
  state.host = host;
  state.standing = StandingOf(peer);
  state.heard_at = now;
  standings.heard.PushBack(peer);
  File(standings, peer, now);
}

void StandPeer(PeerStandings& standings, Peer& peer, double now) {
  PeerPlace& state = PeerBooks::Place(peer);
  const PeerStanding standing = StandingOf(peer);
  // Filed nowhere, a peer stays so: it is on its way out of the table.
  if (!state.filed || standing == state.standing) return;
  // Established after its Connect, an arrival keeps the Connect's place.
  if (IsArrival(standing) && IsArrival(state.standing)) {
    state.standing = standing;
    return;
  }
  Unfile(standings, peer);
  state.standing = standing;
  File(standings, peer, now);
}

void HearPeer(PeerStandings& standings, Peer& peer, double now) {
  PeerPlace& state = PeerBooks::Place(peer);
  if (!state.filed) return;
  state.heard_at = now;
  standings.heard.PushBack(peer);
  if (state.standing == PeerStanding::kLoggedIn) {
    standings.logged_in.PushBack(peer);
    HearLogin(standings.login_addresses, state.host, peer);
    HearLogin(standings.login_subnets, state.host >> 8, peer);
    return;
  }
  // Arrivals keep their place: their age counts from the handshake,
  // however much they send afterwards.
  if (state.standing != PeerStanding::kUnestablished) return;
  Unfile(standings, peer);
  File(standings, peer, now);
}

void ForgetPeer(PeerStandings& standings, Peer& peer) {
  Unfile(standings, peer);
  standings.heard.Unlink(peer);
}

Peer* ChooseDisplaced(PeerStandings& standings, std::uint32_t host, const AdmissionRules& rules,
                      double now, bool at_capacity, const SeatCheck* seats, Displacement& why) {
  if (!at_capacity) return nullptr;
  // A stray may always go; an arrival once it is no newcomer.
  const auto may_go = [&](const Peer* peer) {
    if (peer == nullptr) return false;
    const PeerPlace& place = PeerBooks::Place(*peer);
    return place.standing == PeerStanding::kUnestablished ||
           now - place.filed_at >= rules.newcomer_seconds;
  };
  const auto address = standings.addresses.find(host);
  if (address != standings.addresses.end() && address->second.size >= rules.per_address) {
    Peer* peer = LeastValuable(address->second.by_standing);
    if (may_go(peer)) {
      why = Displacement::kAddressCap;
      return peer;
    }
  }
  const auto subnet = standings.subnets.find(host >> 8);
  if (subnet != standings.subnets.end() && subnet->second.size >= rules.per_subnet) {
    Peer* peer = LeastValuable(subnet->second.by_standing);
    if (may_go(peer)) {
      why = Displacement::kSubnetCap;
      return peer;
    }
  }
  why = Displacement::kTableFull;
  if (Peer* stray = standings.without_login[0].front()) return stray;
  if (seats != nullptr) {
    const auto silent = [&](const Peer& peer) {
      return now - PeerBooks::Place(peer).heard_at >= rules.yield_silence;
    };
    if (Peer* peer = SeatlessFirst(standings.logged_in, *seats, silent)) {
      why = Displacement::kSilentLogin;
      return peer;
    }
  }
  Peer* oldest = standings.without_login[1].front();
  if (may_go(oldest)) return oldest;
  if (seats != nullptr) {
    Peer* peer = PastShare(standings.login_addresses, standings.login_address_sizes,
                           rules.logins_per_address, *seats);
    if (peer == nullptr) {
      peer = PastShare(standings.login_subnets, standings.login_subnet_sizes,
                       rules.logins_per_subnet, *seats);
    }
    if (peer != nullptr) {
      why = Displacement::kLoginShare;
      return peer;
    }
  }
  return oldest;
}

Peer* OldestWithoutLogin(const PeerStandings& standings, PeerStanding standing) {
  if (standing == PeerStanding::kLoggedIn) return nullptr;
  return standings.without_login[Index(standing)].front();
}

Peer* LongestSilent(const PeerStandings& standings) { return standings.heard.front(); }

}  // namespace krv
