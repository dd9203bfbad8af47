// One game client playing a match start against a running server: the
// handshake, a login, a queue request, choices, ready, "BeginMatch", a ping
// and a clean disconnect. The server must run with a match size of 1 and no
// launch delay to be quick about it. The operator tools' tests record this
// exchange and read it back.
#pragma once

#include <cstdint>

#include "support/process.h"

namespace krv::test {

// Plays it with peer number 5 and uid 42; false (with a test failure naming
// the step) when the server did not answer a step.
bool PlayMatchStart(std::uint16_t port, const ServerProcess& server);

}  // namespace krv::test
