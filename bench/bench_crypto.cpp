// SHA-256 throughput: the web page policy hashes inline blocks of page files
// up to 1 MiB on every request, and every registration hashes a token.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto.h"

namespace {

void BM_Sha256(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto digest = krv::Sha256Hash(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(4096)->Arg(1 << 20);

}  // namespace
