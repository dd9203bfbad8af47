/*
 * Reads the monotonic clock, fills buffers with random bytes, and builds and recognises handshake
 * messages with the help of protocol/protocol.h.
 */
#include "client/client_protocol.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

namespace krv::client {

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool RandomBytes(void* out, std::size_t len) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues after the bytes already
  // there. A length of 0 succeeds without a call.
  while (got < len) {
    const ssize_t n = ::getrandom(bytes + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes MakeConnectRequest(const std::uint8_t (&identity)[16], std::int32_t peer_num) {
  Bytes body;
  AppendString(body, kProtocolText);
  AppendBytes(body, identity, sizeof identity);
  AppendI32(body, peer_num);
  AppendI64(body, 0);
  return MakeSystemMsg(kSysConnect, body);
}

bool IsSystem(const Msg& msg, std::uint8_t id) {
  // The length is tested before data[0] is read, so an empty message is simply no match.
  return msg.type == kMsgSystem && msg.len >= 1 && msg.data[0] == id;
}

}  // namespace krv::client
