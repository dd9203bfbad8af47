// Cost of reading requests: a registration as one receive, and heads that
// arrive a few bytes at a time, as the crowd's trickling connections send
// them. The reader resumes its terminator search where it stopped, so the
// cost of a head grows with its length, not with the number of receives
// times its length.
#include <benchmark/benchmark.h>

#include <string>

#include "http_server/request_reader.h"

namespace {

const std::string kBody =
    "{\"apelido\":\"jogador_1\",\"verifier\":\"" + std::string(64, 'a') + "\"}";
const std::string kRegistration =
    "POST /api/accounts HTTP/1.1\r\nHost: contas.example.org\r\n"
    "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
    "\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n" + kBody;

void BM_ReadRegistration(benchmark::State& state) {
  for (auto _ : state) {
    krv::RequestReader reader;
    krv::HttpResponse answer;
    if (krv::FeedRequestBytes(reader, kRegistration, answer) != krv::ReadStatus::Complete) {
      state.SkipWithError("the registration was not read whole");
      return;
    }
    benchmark::DoNotOptimize(reader.request.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRegistration.size()));
}
BENCHMARK(BM_ReadRegistration);

// A head of range(0) bytes fed range(1) bytes at a time.
void BM_ReadTrickledHead(benchmark::State& state) {
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: " +
                           std::string(static_cast<std::size_t>(state.range(0)) - 27, 'a') +
                           "\r\n\r\n";
  const auto step = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    krv::RequestReader reader;
    krv::HttpResponse answer;
    for (std::size_t at = 0; at < head.size(); at += step) {
      benchmark::DoNotOptimize(krv::FeedRequestBytes(reader, head.substr(at, step), answer));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ReadTrickledHead)->Args({1024, 1})->Args({8000, 1})->Args({8000, 4096});

}  // namespace
