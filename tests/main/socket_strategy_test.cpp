// When "auto" hands the socket work to the socket threads and takes it
// back: quarter-second windows of the lobby thread's busy share (alone)
// and of the datagram rate (with the threads), driven by a hand-set clock.
#include "main/socket_strategy.h"

#include <gtest/gtest.h>

#include <vector>

namespace krv {
namespace {

struct Window {
  double busy;  // share of the window not spent waiting
  double rate;  // datagrams a second
  bool threads; // what the rule must say at the window's end
};

struct StrategyCase {
  const char* what;
  std::vector<Window> windows;
};

TEST(SocketStrategy, HandsOverWhenBusyAndTakesBackWhenTheLoadHasHalved) {
  std::vector<Window> calm_then_back(21, Window{0.05, 9000, true});
  calm_then_back.front() = {0.9, 20000, true};
  calm_then_back.back().threads = false;  // the twentieth calm window
  // A spike of handshakes hands over, the spike passes and the work comes
  // back; the load that follows fills the lobby thread and goes at once.
  std::vector<Window> back_then_busy = calm_then_back;
  back_then_busy.push_back({0.97, 400000, true});
  back_then_busy.push_back({0.0, 1200000, true});
  const std::vector<StrategyCase> cases = {
      {"comfortable load stays on the lobby thread",
       {{0.2, 50000, false}, {0.59, 100000, false}, {0.3, 60000, false}}},
      {"a busy window hands over at once", {{0.1, 1000, false}, {0.6, 20000, true}}},
      {"with the threads, the busy share no longer matters",
       {{0.9, 20000, true}, {0.0, 15000, true}, {0.0, 11000, true}}},
      {"twenty windows under half the rate take it back", calm_then_back},
      {"taken back, a full window hands over again", back_then_busy},
  };
  for (const StrategyCase& c : cases) {
    SCOPED_TRACE(c.what);
    SocketStrategy strategy;
    double now = 100;
    std::uint64_t datagrams = 0;
    EXPECT_FALSE(UpdateSocketStrategy(strategy, now, 0, datagrams));
    for (std::size_t w = 0; w < c.windows.size(); ++w) {
      const Window& window = c.windows[w];
      // Each window in five turns, the waits spread over them; the fifth
      // ends just past the window's length.
      const double step = kStrategyWindowSeconds / 4.9;
      bool threads = false;
      for (int turn = 1; turn <= 5; ++turn) {
        now += step;
        datagrams += static_cast<std::uint64_t>(window.rate * step);
        threads = UpdateSocketStrategy(strategy, now, (1 - window.busy) * step, datagrams);
        if (turn < 5) {
          EXPECT_EQ(threads, w == 0 ? false : c.windows[w - 1].threads) << w;
        }
      }
      EXPECT_EQ(threads, window.threads) << "window " << w;
    }
  }
}

TEST(SocketStrategy, ALoadThatKeepsComingBackKeepsTheThreads) {
  SocketStrategy strategy;
  double now = 100;
  std::uint64_t datagrams = 0;
  (void)UpdateSocketStrategy(strategy, now, 0, datagrams);
  const auto window = [&](double rate, double waited) {
    now += kStrategyWindowSeconds;
    datagrams += static_cast<std::uint64_t>(rate * kStrategyWindowSeconds);
    return UpdateSocketStrategy(strategy, now, waited, datagrams);
  };
  ASSERT_TRUE(window(40000, 0));
  // Calm for 19 windows, a window of the old load, calm for 19 again.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(window(1000, kStrategyWindowSeconds));
  EXPECT_TRUE(window(30000, 0));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(window(1000, kStrategyWindowSeconds));
  EXPECT_FALSE(window(1000, kStrategyWindowSeconds));
}

}  // namespace
}  // namespace krv
