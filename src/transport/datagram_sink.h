// The transport's way out: the one way the server's protocol code puts a
// datagram on the wire. The
// production loop backs it with the UDP socket; tests back it with a
// recorder. Implementations send (or record) each call as exactly one
// datagram and report nothing back: a lost datagram is covered by
// retransmission or by the client repeating itself. The bytes are valid
// only during the call (callers reuse their buffers): an implementation
// copies what it keeps. An implementation that holds datagrams back (to
// batch or to pack them) sends them on Flush; the loop calls it at the end
// of every turn.
#pragma once

#include <netinet/in.h>

#include "protocol/protocol.h"

namespace krv {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void Send(const sockaddr_in& to, const Bytes& datagram) = 0;
  virtual void Flush() {}
};

}  // namespace krv
