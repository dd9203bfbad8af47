/*
 * Decides on a trim by how far the table has fallen from its peak; without glibc the trim itself
 * does nothing.
 */
#include "main/heap_trim.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace krv {

bool HeapTrimDue(HeapTrim& trim, std::size_t entries, double now) {
  trim.high = std::max(trim.high, entries);
  const std::size_t gone = trim.high - entries;
  // From a peak of 12000, 10000 must go; from 30000, 15000.
  if (gone < kHeapTrimEntries || gone < trim.high / 2) return false;
  if (trim.trimmed && now - trim.trimmed_at < kHeapTrimIntervalSeconds) return false;
  trim.high = entries;
  trim.trimmed = true;
  trim.trimmed_at = now;
  return true;
}

void TrimHeap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace krv
