#include "main/turn_log.h"

#include <cstdio>

namespace krv {

namespace {

// A match start of a full room logs a few hundred lines, a turn that takes
// in a batch of datagrams a few more: far below this. The buffer has static
// storage so that it outlives the flush exit() makes after main returns,
// and only the pages a turn writes to become resident.
constexpr std::size_t kTurnLogBytes = 1 << 20;
char g_turn_log[kTurnLogBytes];

}  // namespace

void BufferTurnLog() { std::setvbuf(stderr, g_turn_log, _IOFBF, sizeof g_turn_log); }

void FlushTurnLog() { std::fflush(stderr); }

}  // namespace krv
