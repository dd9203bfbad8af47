// A latency histogram in microseconds: exact below 1,024 us, then 512
// buckets per power of two (within 0.2%), up to 2^32 us. Adding a sample
// is O(1) and never allocates; histograms of several threads are merged
// by Merge after the threads are joined.
#pragma once

#include <cstdint>
#include <vector>

namespace krv::load {

class LatencyHistogram {
 public:
  LatencyHistogram();
  void Add(double seconds);
  void Merge(const LatencyHistogram& other);
  std::uint64_t count() const { return count_; }
  // The q-quantile (0 < q <= 1) in milliseconds; 0 when empty.
  double QuantileMs(double q) const;
  double MaxMs() const { return static_cast<double>(max_us_) / 1000.0; }

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t max_us_ = 0;
};

}  // namespace krv::load
