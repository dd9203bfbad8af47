// The server's clocks: the one monotonic clock every timer and every
// budget of the server is measured on, and the wall clock a recording's
// time stamps are taken from. The units that keep time take it passed in
// (the loop reads this clock once a datagram, tests hand-set it); only the
// threads without such a seam (the loop itself, HTTP, control) read it.
//
// Guarantees: MonotonicSeconds never runs backwards and does not follow
// changes of the wall clock. Both are safe from any thread.
#pragma once

#include <time.h>

namespace krv {

// Seconds on CLOCK_MONOTONIC.
double MonotonicSeconds();

// The wall clock (CLOCK_REALTIME).
timespec WallClockNow();

}  // namespace krv
