// When the lobby thread should hand its socket work (waiting on the
// socket, recvmmsg, sendmmsg) to the socket threads, and when it should
// take it back. The threads cost CPU for every small batch that crosses
// between them (a wake-up each way), so they pay only once the lobby
// thread would otherwise run out of time; the rule looks at the lobby
// thread's own figures in windows of a quarter of a second:
//
// - on the lobby thread alone, the share of the window it was busy (not
//   waiting for datagrams): at kHandOverBusy or more, the work goes to the
//   threads, and the rate of datagrams (in and out) of that window is kept;
// - with the threads, the rate of datagrams, which does not depend on who
//   does the socket work: once it has stayed under kTakeBackRateShare of
//   the kept rate for kTakeBackCalmWindows windows in a row, the lobby
//   thread takes the work back, at about half the load it had to give up.
//
// The busy share is the direct sign that the lobby thread has no room left;
// with the threads it is no sign of anything (the thread then waits while
// they work), hence the rate, a load the thread is known to have carried.
// A pure rule: the loop passes the time, its waits and the datagram count.
#pragma once

#include <cstdint>

namespace krv {

inline constexpr double kStrategyWindowSeconds = 0.25;
inline constexpr double kHandOverBusy = 0.6;
inline constexpr double kTakeBackRateShare = 0.5;
inline constexpr int kTakeBackCalmWindows = 20;  // five seconds

struct SocketStrategy {
  bool threads = false;      // the socket threads do the socket work
  double window_start = 0;   // 0: no window yet
  double window_waited = 0;  // seconds waited for datagrams in the window
  std::uint64_t window_datagrams = 0;  // the count when the window began
  double handover_rate = 0;  // datagrams a second when the work was handed over
  int calm_windows = 0;
};

// Once a turn, at `now`, with the seconds the loop waited for datagrams
// since the last call and the count of datagrams received and sent so
// far. Returns whether the socket threads should do the socket work.
bool UpdateSocketStrategy(SocketStrategy& strategy, double now, double waited,
                          std::uint64_t datagrams);

}  // namespace krv
