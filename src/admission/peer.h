// One UDP peer as the server keeps it: the record of one source address
// that sent a datagram, with what its session holds (its client id, its
// login, its reliable channels) and, private to the admission unit, where
// the peer table has filed it (its key text, its place in the orders the
// table keeps, its time in the retransmission schedule).
//
// Guarantees: nothing outside the admission unit can change the table's
// bookkeeping of a peer; it reads it only through the functions declared
// here. The record sits below the table (peer_table.h) and its standings
// (peer_standing.h), which file it, and above the reliable transport, whose
// state it holds.
//
// The caller must change `client_id`, `established` and `connected` only
// through the peer table (SetPeerClientId, SetPeerEstablished,
// SetPeerConnected), which counts and files the peer by them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "admission/intrusive_list.h"
#include "transport/transport.h"

namespace krv {

struct Peer;

enum class PeerStanding : std::uint8_t {
  kUnestablished = 0,  // a stray: no Connect answered
  kConnected = 1,      // its Connect answered, not established yet
  kEstablished = 2,
  kLoggedIn = 3,
};

// Where the table has filed a peer. A peer the table holds is filed under
// its standing from its admission until the table lets it go; `filed`
// false means filed nowhere (on its way out of the table, or never in it),
// whatever `standing` last said.
struct PeerPlace {
  PeerStanding standing = PeerStanding::kUnestablished;
  bool filed = false;
  bool scheduled = false;  // in the retransmission schedule
  std::uint32_t host = 0;  // IPv4 address, host order
  double heard_at = 0;     // its last datagram
  // When it was last filed at the back of its standing's lists: when it
  // took its standing (an arrival: its Connect), or, a stray, when it was
  // last heard from.
  double filed_at = 0;
  ListHook<Peer> heard;    // in PeerStandings::heard
  ListHook<Peer> table;    // in without_login, or logged_in
  ListHook<Peer> address;  // in its address's group
  ListHook<Peer> subnet;   // in its /24's group
};

// Fields are ordered so that the flags sit together rather than each in
// the padding of its own word: the table holds up to 100,000 of these.
struct Peer {
  sockaddr_in addr{};
  std::int32_t peer_num = 0;
  std::int32_t client_id = -1;  // set only through SetPeerClientId
  std::int64_t user_id = 0;
  bool established = false;  // set only through SetPeerEstablished
  bool connected = false;  // its Connect answered; set only through SetPeerConnected
  bool version_check_sent = false;
  // Set when a send found the peer's send queue full; the peer is then
  // dropped where no handler holds a reference to it (SendRpc's caller may
  // be walking a room that the drop changes).
  bool send_overflow = false;
  // Set with send_overflow when the peer is dropped because an RPC of its
  // own would have crowded another peer's send queue.
  bool broadcast_overflow = false;
  ReliableState reliable;

  // The table's key text of the peer, "a.b.c.d:port"; null for a peer the
  // table does not hold.
  friend const std::string* PeerKeyOf(const Peer& peer) { return peer.key_; }
  // The key text, or `outside` for a peer the table does not hold: what a
  // log line names the peer by.
  friend const char* PeerKeyText(const Peer& peer, const char* outside) {
    return peer.key_ != nullptr ? peer.key_->c_str() : outside;
  }
  // When the table last heard from the peer, and when it took its place
  // (see PeerPlace::filed_at).
  friend double PeerHeardAt(const Peer& peer) { return peer.place_.heard_at; }
  friend double PeerFiledAt(const Peer& peer) { return peer.place_.filed_at; }
  // Asks the processor for the record and the table's filing of it ahead
  // of the datagram that will touch both.
  friend void PrefetchPeer(const Peer& peer) {
    __builtin_prefetch(&peer);
    __builtin_prefetch(&peer.place_);
  }

 private:
  // The unit's own access (peer_books.h), and the lists of the standings,
  // which thread the peer through the hooks of its place.
  friend struct PeerBooks;
  friend struct PeerStandings;
  static ListHook<Peer>& HeardHook(Peer& peer) { return peer.place_.heard; }
  static ListHook<Peer>& TableHook(Peer& peer) { return peer.place_.table; }
  static ListHook<Peer>& AddressHook(Peer& peer) { return peer.place_.address; }
  static ListHook<Peer>& SubnetHook(Peer& peer) { return peer.place_.subnet; }

  const std::string* key_ = nullptr;
  PeerPlace place_;
  double scheduled_from_ = 0;  // its time in the retransmission schedule
};

// The standing the peer's flags and client id give it now.
inline PeerStanding StandingOf(const Peer& peer) {
  if (peer.client_id >= 0) return PeerStanding::kLoggedIn;
  if (peer.established) return PeerStanding::kEstablished;
  return peer.connected ? PeerStanding::kConnected : PeerStanding::kUnestablished;
}

}  // namespace krv
