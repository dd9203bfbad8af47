// Gives freed heap back to the system once the peer table has shrunk by a
// large part. The allocator keeps what a flood's entries freed for reuse,
// so without this a server that once held a full table of forged entries
// would stay that large for good. A trim walks the whole heap (some tens
// of milliseconds after a full table), so it runs only after a large drop
// and at most every few seconds: a few times per flood, never per turn.
//
// The caller passes the table's size once a turn, with times that never
// run backwards, and trims when HeapTrimDue says so.
#pragma once

#include <cstddef>

namespace krv {

// Entries that must be gone, at the least, before the heap is trimmed:
// below this a table's entries take a few megabytes at the most.
inline constexpr std::size_t kHeapTrimEntries = 10000;
inline constexpr double kHeapTrimIntervalSeconds = 5;

struct HeapTrim {
  std::size_t high = 0;  // most entries since the last trim
  bool trimmed = false;
  double trimmed_at = 0;
};

// Whether the heap is due a trim at `now` with `entries` in the table: at
// least half the most since the last trim, and kHeapTrimEntries, are gone,
// and no trim ran in the last kHeapTrimIntervalSeconds. A true answer
// counts as the trim.
bool HeapTrimDue(HeapTrim& trim, std::size_t entries, double now);

// Hands the free memory of every arena back to the system, where the C
// library can.
void TrimHeap();

}  // namespace krv
