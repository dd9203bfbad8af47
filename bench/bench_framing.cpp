// Throughput of the datagram splitter and the message encoders: the work the
// main loop does for every datagram received and every RPC sent.
#include <benchmark/benchmark.h>

#include "protocol/protocol.h"

namespace {

// Joins whole messages back to back, so the splitter must find each boundary itself; the messages
// differ only in their third argument, the index i.
krv::Bytes DatagramOf(int messages, std::size_t payload) {
  krv::Bytes datagram;
  for (int i = 0; i < messages; ++i) {
    const krv::Bytes msg =
        krv::MakeDataMsg(1, 17, static_cast<std::uint16_t>(i), krv::Bytes(payload, 0x5a));
    datagram.insert(datagram.end(), msg.begin(), msg.end());
  }
  return datagram;
}

void BM_SplitDatagram(benchmark::State& state) {
  // Built once, outside the timed loop, so that only the splitting is measured.
  const krv::Bytes datagram = DatagramOf(static_cast<int>(state.range(0)), 40);
  for (auto _ : state) {
    std::size_t total = 0;
    // Summing the lengths gives the callback a result that DoNotOptimize can keep alive.
    krv::SplitDatagram(datagram.data(), datagram.size(),
                       [&](const krv::Msg& m) { total += m.len; });
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_SplitDatagram)->Arg(1)->Arg(8)->Arg(32);

void BM_MakeRpcMessage(benchmark::State& state) {
  const krv::Bytes args(static_cast<std::size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    // Both layers are inside the timing, the RPC body and the data message around it; only args is
    // prepared beforehand.
    krv::Bytes msg = krv::MakeDataMsg(1, 17, 7, krv::MakeRpc("AddPlayer", args));
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(BM_MakeRpcMessage)->Arg(8)->Arg(69)->Arg(512);

}  // namespace
