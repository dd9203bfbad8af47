// The admission unit's own access to what it keeps on a peer: its key
// text, its place in the standings' orders and its time in the
// retransmission schedule. Only the unit's .cpp files include this; every
// other reader goes through the functions of peer.h and peer_table.h.
#pragma once

#include <string>

#include "admission/peer.h"

namespace krv {

struct PeerBooks {
  static PeerPlace& Place(Peer& peer) { return peer.place_; }
  static const PeerPlace& Place(const Peer& peer) { return peer.place_; }
  static const std::string*& Key(Peer& peer) { return peer.key_; }
  static const std::string& KeyText(const Peer& peer) { return *peer.key_; }
  static double& ScheduledFrom(Peer& peer) { return peer.scheduled_from_; }
  static double ScheduledFrom(const Peer& peer) { return peer.scheduled_from_; }
};

}  // namespace krv
