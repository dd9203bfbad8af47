// The UDP core's hot paths in process, through the send seam with a sink
// that drops what it is given: the intake of one ping, a whole handshake of
// a new address, finding a datagram's peer and a client's established peer
// among many, filing received reliable messages, and the largest
// acknowledgement a datagram can carry. Table sizes are the
// argument, so that a cost growing with the table shows as a slope. Also
// the heap a full table of forged entries takes for each.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lobby/server_ctx.h"
#include "log/log.h"
#include "main/intake.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

namespace {

// The server's log lines (a handshake logs two) would bury the results and
// time the terminal instead of the core.
[[maybe_unused]] const bool kLogSilenced = [] {
  krv::LogSettings settings;
  settings.silent = true;
  krv::ConfigureLog(settings);
  return true;
}();

class DropSink final : public krv::DatagramSink {
 public:
  void Send(const sockaddr_in&, const krv::Bytes& datagram) override { bytes += datagram.size(); }
  std::size_t bytes = 0;
};

sockaddr_in Address(std::uint32_t n) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl((127u << 24) | (1 + n / 50000));
  addr.sin_port = htons(static_cast<std::uint16_t>(10000 + n % 50000));
  return addr;
}

// A context whose table holds `peers` established, logged-in peers.
struct Loop {
  explicit Loop(std::int64_t peers) {
    ctx.sink = &sink;
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(peers); ++n) {
      krv::Peer* peer = krv::FindOrAddPeer(ctx.peers, Address(n), now);
      krv::SetPeerEstablished(ctx.peers, *peer, true);
      peer->reliable.budget.answered = true;
      krv::SetPeerClientId(ctx.peers, *peer, static_cast<std::int32_t>(n + 1));
    }
  }
  DropSink sink;
  krv::ServerCtx ctx;
  krv::ServerIdentity server;
  double now = 1000;
};

void BM_IntakePing(benchmark::State& state) {
  Loop loop(state.range(0));
  const sockaddr_in from = Address(static_cast<std::uint32_t>(state.range(0) / 2));
  const krv::Bytes ping = krv::MakeSystemMsg(krv::kSysPing, krv::Bytes(8, 0x42));
  for (auto _ : state) {
    loop.now += 0.03;  // under the rate limit of 40 a second
    krv::IntakeDatagram(loop.ctx, loop.server, nullptr, from, ping.data(), ping.size(), loop.now);
  }
  benchmark::DoNotOptimize(loop.sink.bytes);
}
BENCHMARK(BM_IntakePing)->Arg(1)->Arg(10000)->Arg(100000);

krv::Bytes ConnectDatagram() {
  std::array<std::uint8_t, 16> identity{};
  krv::Bytes body;
  krv::AppendString(body, "uLinkP2P 1.6");
  krv::AppendBytes(body, identity.data(), identity.size());
  krv::AppendI32(body, 1);
  body.resize(body.size() + 8, 0);
  return krv::MakeSystemMsg(krv::kSysConnect, body);
}

// Connect, reply, ConnectionEstablished and the greeting for a new address
// each time, then its Disconnect, so the table keeps its size.
void BM_HandshakeOfANewAddress(benchmark::State& state) {
  Loop loop(state.range(0));
  const krv::Bytes connect = ConnectDatagram();
  const krv::Bytes established = krv::MakeSystemMsg(krv::kSysEstablished, {});
  const krv::Bytes disconnect = krv::MakeSystemMsg(krv::kSysDisconnect, {});
  const sockaddr_in from = Address(static_cast<std::uint32_t>(state.range(0)) + 1);
  for (auto _ : state) {
    loop.now += 0.001;
    krv::IntakeDatagram(loop.ctx, loop.server, nullptr, from, connect.data(), connect.size(),
                        loop.now);
    krv::IntakeDatagram(loop.ctx, loop.server, nullptr, from, established.data(),
                        established.size(), loop.now);
    krv::IntakeDatagram(loop.ctx, loop.server, nullptr, from, disconnect.data(),
                        disconnect.size(), loop.now);
  }
  benchmark::DoNotOptimize(loop.sink.bytes);
}
BENCHMARK(BM_HandshakeOfANewAddress)->Arg(1)->Arg(10000)->Arg(90000);

// The heap in use as the allocator counts it, chunk headers and rounding
// included as they are in the resident memory they take, and the blocks it
// maps apart from the heap.
std::size_t HeapInUse() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

// The heap a full table of forged entries takes for each, rate-limit entry
// included: 100,000 sources, one to an address, each sending once what
// `krvload flood` does, a blind handshake (argument 0: Connect,
// ConnectionEstablished and the acknowledgement of the greeting's sequence
// 1, in three datagrams) or a ping (argument 1).
void BM_ForgedEntryBytes(benchmark::State& state) {
  const krv::Bytes ping = krv::MakeSystemMsg(krv::kSysPing, krv::Bytes(8, 0x42));
  const std::vector<krv::Bytes> datagrams =
      state.range(0) == 0 ? std::vector<krv::Bytes>{ConnectDatagram(),
                                                    krv::MakeSystemMsg(krv::kSysEstablished, {}),
                                                    krv::MakeAck(0, 17, 1)}
                          : std::vector<krv::Bytes>{ping};
  constexpr std::uint32_t kSources = krv::kPeerTableCapacity;
  std::size_t grown = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    auto loop = std::make_unique<Loop>(0);
    for (std::uint32_t n = 0; n < kSources; ++n) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) + (1u << 16) + n);
      from.sin_port = htons(20000);
      loop->now += 1e-4;  // the whole flood well inside the login timeout
      for (const krv::Bytes& datagram : datagrams) {
        krv::IntakeDatagram(loop->ctx, loop->server, nullptr, from, datagram.data(),
                            datagram.size(), loop->now);
      }
    }
    grown = HeapInUse() - before;
    entries = krv::PeerCount(loop->ctx.peers);
  }
  if (HeapInUse() == 0) state.SkipWithError("the C library does not count its heap");
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_entry"] = entries == 0 ? 0.0 : static_cast<double>(grown) / entries;
}
BENCHMARK(BM_ForgedEntryBytes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindPeerByAddress(benchmark::State& state) {
  Loop loop(state.range(0));
  std::uint32_t n = 0;
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(krv::FindPeer(loop.ctx.peers, Address(n)));
    n = n + 7919 < peers ? n + 7919 : (n + 7919) % peers;
  }
}
BENCHMARK(BM_FindPeerByAddress)->Arg(1)->Arg(10000)->Arg(100000);

void BM_FindEstablishedPeer(benchmark::State& state) {
  Loop loop(state.range(0));
  std::int32_t client = 1;
  const auto peers = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(krv::FindEstablishedPeer(loop.ctx.peers, client));
    client = client % peers + 1;
  }
}
BENCHMARK(BM_FindEstablishedPeer)->Arg(1)->Arg(10000)->Arg(100000);

// One in-order message, delivered at once.
void BM_AcceptReliableInOrder(benchmark::State& state) {
  krv::ReliableState reliable;
  const krv::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x33);
  std::uint16_t seq = 1;
  for (auto _ : state) {
    auto released = krv::AcceptReliableMessage(reliable, 17, seq++, payload.data(), payload.size());
    benchmark::DoNotOptimize(released.data());
  }
}
BENCHMARK(BM_AcceptReliableInOrder)->Arg(40)->Arg(1200);

// A window's worth held early, then released by the one that fills the gap.
void BM_AcceptReliableWindowReleased(benchmark::State& state) {
  krv::ReliableState reliable;
  const krv::Bytes payload(40, 0x33);
  std::uint16_t base = 1;
  for (auto _ : state) {
    for (std::uint16_t d = 1; d <= 64; ++d) {
      (void)krv::AcceptReliableMessage(reliable, 17, static_cast<std::uint16_t>(base + d),
                                       payload.data(), payload.size());
    }
    auto released = krv::AcceptReliableMessage(reliable, 17, base, payload.data(), payload.size());
    benchmark::DoNotOptimize(released.data());
    base = static_cast<std::uint16_t>(base + 65);
  }
  state.SetItemsProcessed(state.iterations() * 65);
}
BENCHMARK(BM_AcceptReliableWindowReleased);

// One acknowledgement of the largest size a datagram carries (21,835
// entries) against a full send queue: the entries name every pending
// message and then nothing.
void BM_HandleLargestAck(benchmark::State& state) {
  krv::ReliableState reliable;
  reliable.budget.answered = true;
  DropSink sink;
  const sockaddr_in to = Address(1);
  krv::Bytes entries;
  for (std::uint32_t i = 0; entries.size() + 3 <= 65507 - 6; ++i) {
    entries.push_back(17);
    krv::AppendU16(entries, static_cast<std::uint16_t>(1 + i % 40000));
  }
  for (auto _ : state) {
    state.PauseTiming();
    while (reliable.pending.size() < krv::kMaxPendingPerPeer) {
      (void)krv::SendReliable(reliable, to, sink, 1.0, 17, krv::Bytes(20, 1));
    }
    if (reliable.next_send_seq > 30000) reliable.next_send_seq = 1;
    state.ResumeTiming();
    krv::HandleAck(reliable, entries.data(), entries.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size() / 3));
}
BENCHMARK(BM_HandleLargestAck);

}  // namespace
