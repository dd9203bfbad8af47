// The text a log line names a peer by: its table key (address and port),
// or an empty text for a peer outside the table.
#pragma once

#include "admission/peer.h"

namespace krv {

inline const char* SourceOf(const Peer& peer) {
  return PeerKeyText(peer, "");
}

}  // namespace krv
