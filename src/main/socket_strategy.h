// When the lobby thread should hand its socket work (waiting on the
// socket, recvmmsg, sendmmsg) to the socket threads, and when it should
// take it back. The threads cost CPU for every small batch that crosses
// between them (a wake-up each way): at 5,000 peers x 30 pings/s they
// spend 2.4 times the CPU of the lobby thread alone for the same answers.
// So they pay only once the lobby thread is about to run out of time; the
// rule looks at the lobby thread's own figures in windows of a quarter of
// a second:
//
// - on the lobby thread alone, the share of the window it was busy (not
//   waiting for datagrams): once kHandOverWindows windows in a row were
//   busy kHandOverBusy or more, the work goes to the threads, and the rate
//   of datagrams (in and out) of the last of them is kept;
// - with the threads, the rate of datagrams, which does not depend on who
//   does the socket work: once it has stayed under kTakeBackRateShare of
//   the kept rate for kTakeBackCalmWindows windows in a row, the lobby
//   thread takes the work back, at about half the load it had to give up.
//
// The busy share is the direct sign of the room left; with the threads it
// is no sign of anything (the thread then waits while they work), hence
// the rate, a load the thread is known to have carried. Measured alone on
// one core: 78% busy at 150,000 pings a second, every one answered; 100%
// from 240,000, where it stops keeping up. A turn's wait shrinks long
// before answers are lost (the batches fill and the thread does more per
// wake-up), so 60% handed over at half of what the thread can carry, and a
// threshold under 90% is crossed by ordinary load. A second in a row keeps
// a burst of handshakes, which the thread alone answers within 2 ms, and a
// preempted window or two, on the lobby thread.
// A pure rule: the loop passes the time, its waits and the datagram count.
#pragma once

#include <cstdint>

namespace krv {

inline constexpr double kStrategyWindowSeconds = 0.25;
inline constexpr double kHandOverBusy = 0.9;
inline constexpr int kHandOverWindows = 4;  // one second
inline constexpr double kTakeBackRateShare = 0.5;
inline constexpr int kTakeBackCalmWindows = 20;  // five seconds

struct SocketStrategy {
  bool threads = false;      // the socket threads do the socket work
  double window_start = 0;   // 0: no window yet
  double window_waited = 0;  // seconds waited for datagrams in the window
  std::uint64_t window_datagrams = 0;  // the count when the window began
  double handover_rate = 0;  // datagrams a second when the work was handed over
  int busy_windows = 0;  // alone: busy windows in a row
  int calm_windows = 0;
};

// Once a turn, at `now`, with the seconds the loop waited for datagrams
// since the last call and the count of datagrams received and sent so
// far. Returns whether the socket threads should do the socket work.
bool UpdateSocketStrategy(SocketStrategy& strategy, double now, double waited,
                          std::uint64_t datagrams);

}  // namespace krv
