// Loading the accounts file at start-up: a full file (the size limit,
// about 104,000 accounts with the longest nicknames) and one of 100,000
// accounts must load well under a second, on a file in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/accounts_file.h"
#include "crypto/crypto.h"

namespace {

void BM_LoadAccounts(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<krv::Account> accounts;
  accounts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char nickname[32];
    std::snprintf(nickname, sizeof nickname, "p%023zu", i);  // 24 bytes, the longest
    accounts.push_back({nickname, krv::HexLower(krv::Sha256Hash(nickname)),
                        "2024-05-01T12:00:00Z"});
  }
  const std::string text = krv::FormatAccountsText(accounts);
  const std::string path = "/tmp/krv_bench_accounts." + std::to_string(::getpid()) + ".json";
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    krv::AccountStore store(path);
    std::string error;
    if (!store.Load(error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(store.Count());
  }
  ::unlink(path.c_str());
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadAccounts)->Arg(100000)->Arg(104857)->Unit(benchmark::kMillisecond);

}  // namespace
