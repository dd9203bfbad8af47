#include "krvload/latency.h"

#include <bit>
#include <cmath>

namespace krv::load {

namespace {

constexpr std::uint64_t kExact = 1024;  // 2^10
constexpr std::uint64_t kPerOctave = 512;
constexpr unsigned kTopBit = 32;
constexpr std::size_t kBuckets = kExact + (kTopBit - 10 + 1) * kPerOctave;

std::size_t BucketOf(std::uint64_t us) {
  if (us < kExact) return static_cast<std::size_t>(us);
  const unsigned msb = 63u - static_cast<unsigned>(std::countl_zero(us));
  const unsigned shift = msb - 9;
  return static_cast<std::size_t>(kExact + (msb - 10) * kPerOctave + ((us >> shift) - kPerOctave));
}

std::uint64_t LowerBoundOf(std::size_t bucket) {
  if (bucket < kExact) return bucket;
  const std::size_t k = bucket - kExact;
  const unsigned msb = static_cast<unsigned>(k / kPerOctave) + 10;
  return (k % kPerOctave + kPerOctave) << (msb - 9);
}

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBuckets, 0) {}

void LatencyHistogram::Add(double seconds) {
  double us = seconds * 1e6;
  if (!(us > 0)) us = 0;
  const double cap = static_cast<double>((std::uint64_t{1} << kTopBit) - 1);
  const std::uint64_t value = static_cast<std::uint64_t>(std::llround(us < cap ? us : cap));
  ++buckets_[BucketOf(value)];
  ++count_;
  if (value > max_us_) max_us_ = value;
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  if (other.max_us_ > max_us_) max_us_ = other.max_us_;
}

double LatencyHistogram::QuantileMs(double q) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(q * static_cast<double>(count_));
  const std::uint64_t rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen >= rank) {
      const std::uint64_t us = LowerBoundOf(i);
      return static_cast<double>(us < max_us_ ? us : max_us_) / 1000.0;
    }
  }
  return MaxMs();
}

}  // namespace krv::load
