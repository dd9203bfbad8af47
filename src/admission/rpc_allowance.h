// What one peer may ask of the lobby in a second, and the once-a-minute
// notice of what was refused: plain records and two free functions, O(1)
// per RPC and without allocation.
//
// An allowance counts in fixed one-second windows, as the datagram rate
// limit does: the first call at or after the end of a window opens the next
// one. A notice is due at its first refusal and then at most once every 60
// seconds; it counts the refusals in between so that the line can say how
// many there were. The records are their owner's thread's alone (the
// lobby thread's, for every one the server keeps).
#pragma once

#include <cstdint>

namespace krv {

struct RpcAllowance {
  double window_start = 0;  // 0: no window yet
  std::uint32_t count = 0;  // calls taken in the window
};

struct MinuteNotice {
  bool reported = false;
  double reported_at = 0;
  std::uint64_t refused = 0;  // since the last line
};

// Takes one call from the allowance at `now`; false when `per_second` calls
// were already taken in the current window (the call is refused).
bool TakeAllowance(RpcAllowance& allowance, double now, std::uint32_t per_second);

// Counts one refusal at `now`. Returns 0 while the notice is not due, or
// else the refusals to report in the line the caller writes now (this one
// and those since the last line).
std::uint64_t NoticeDue(MinuteNotice& notice, double now);

}  // namespace krv
