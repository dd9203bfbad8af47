// When the heap is given back after the peer table shrinks: once for a
// large drop, not again while the table stays where it fell, and not more
// than once in the interval however the table moves.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "main/heap_trim.h"

namespace krv {
namespace {

struct Step {
  double at;
  std::size_t entries;
  bool trim;
};

void Expect(const std::vector<Step>& steps) {
  HeapTrim trim;
  for (const Step& step : steps) {
    EXPECT_EQ(HeapTrimDue(trim, step.entries, step.at), step.trim)
        << step.entries << " entries at " << step.at;
  }
}

TEST(HeapTrim, ALargeDropTrimsOnceAndThenNotWhileTheTableStays) {
  Expect({{0, 100000, false}, {1, 40000, true}, {10, 40000, false}, {20, 40000, false}});
}

TEST(HeapTrim, SmallOrPartialDropsDoNotTrim) {
  // Under half of the most gone, or under 10,000 entries gone.
  Expect({{0, 100000, false}, {1, 60000, false}, {2, 50001, false}});
  Expect({{0, 15000, false}, {1, 6000, false}});
}

TEST(HeapTrim, AFurtherDropWaitsForTheInterval) {
  // The most since the last trim is what the next drop is measured from.
  Expect({{0, 100000, false},
          {1, 40000, true},
          {2, 10000, false},
          {1 + kHeapTrimIntervalSeconds, 10000, true},
          {20, 10000, false}});
}

}  // namespace
}  // namespace krv
