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

TEST(SocketStrategy, HandsOverWhenBusyForASecondAndTakesBackWhenTheLoadHasHalved) {
  // A second of full windows, the last one handing over at 20,000 a second.
  const std::vector<Window> busy_second = {
      {0.95, 20000, false}, {1.0, 20000, false}, {0.9, 20000, false}, {0.97, 20000, true}};
  std::vector<Window> calm_then_back = busy_second;
  calm_then_back.insert(calm_then_back.end(), 20, Window{0.05, 9000, true});
  calm_then_back.back().threads = false;  // the twentieth calm window
  // A spike of handshakes hands over, the spike passes and the work comes
  // back; the load that follows fills the lobby thread and goes a second on.
  std::vector<Window> back_then_busy = calm_then_back;
  back_then_busy.insert(back_then_busy.end(), 3, Window{0.97, 400000, false});
  back_then_busy.push_back({0.99, 1200000, true});
  back_then_busy.push_back({0.0, 1200000, true});
  const std::vector<StrategyCase> cases = {
      {"ordinary load stays on the lobby thread",
       {{0.2, 50000, false}, {0.78, 150000, false}, {0.89, 180000, false},
        {0.85, 170000, false}, {0.89, 180000, false}, {0.3, 60000, false}}},
      {"busy windows short of a second in a row stay",
       {{0.95, 20000, false}, {1.0, 20000, false}, {0.97, 20000, false},
        {0.8, 20000, false}, {0.99, 20000, false}, {0.95, 20000, false},
        {0.9, 20000, false}, {0.89, 20000, false}}},
      {"a second of busy windows hands over", busy_second},
      {"with the threads, the busy share no longer matters",
       [&] {
         std::vector<Window> w = busy_second;
         w.push_back({0.0, 15000, true});
         w.push_back({0.0, 11000, true});
         return w;
       }()},
      {"twenty windows under half the rate take it back", calm_then_back},
      {"taken back, a second of full windows hands over again", back_then_busy},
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
  for (int i = 0; i < kHandOverWindows - 1; ++i) ASSERT_FALSE(window(40000, 0));
  ASSERT_TRUE(window(40000, 0));
  // Calm for 19 windows, a window of the old load, calm for 19 again.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(window(1000, kStrategyWindowSeconds));
  EXPECT_TRUE(window(30000, 0));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(window(1000, kStrategyWindowSeconds));
  EXPECT_FALSE(window(1000, kStrategyWindowSeconds));
}

}  // namespace
}  // namespace krv
