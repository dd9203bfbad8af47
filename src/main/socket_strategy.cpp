#include "main/socket_strategy.h"

namespace krv {

bool UpdateSocketStrategy(SocketStrategy& strategy, double now, double waited,
                          std::uint64_t datagrams) {
  if (strategy.window_start == 0) {
    strategy.window_start = now;
    strategy.window_waited = 0;
    strategy.window_datagrams = datagrams;
    return strategy.threads;
  }
  strategy.window_waited += waited;
  const double elapsed = now - strategy.window_start;
  if (elapsed < kStrategyWindowSeconds) return strategy.threads;
  const double busy = 1 - strategy.window_waited / elapsed;
  const double rate = static_cast<double>(datagrams - strategy.window_datagrams) / elapsed;
  if (!strategy.threads) {
    strategy.busy_windows = busy >= kHandOverBusy ? strategy.busy_windows + 1 : 0;
    if (strategy.busy_windows >= kHandOverWindows) {
      strategy.threads = true;
      strategy.busy_windows = 0;
      strategy.handover_rate = rate;
      strategy.calm_windows = 0;
    }
  } else if (rate < strategy.handover_rate * kTakeBackRateShare) {
    if (++strategy.calm_windows >= kTakeBackCalmWindows) strategy.threads = false;
  } else {
    strategy.calm_windows = 0;
  }
  strategy.window_start = now;
  strategy.window_waited = 0;
  strategy.window_datagrams = datagrams;
  return strategy.threads;
}

}  // namespace krv
