// The text a log line names a peer by: its table key (address and port),
// or an empty text for a peer outside the table.
#pragma once

#include "admission/peer_table.h"

namespace krv {

inline const char* SourceOf(const Peer& peer) {
  return peer.key != nullptr ? peer.key->c_str() : "";
}

}  // namespace krv
