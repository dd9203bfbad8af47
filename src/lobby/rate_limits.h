// The per-source rate limit of the UDP intake: at most 40 datagrams in a
// one-second window per address and port; the third datagram refused since
// the last block blocks the source for 15 seconds. Each source's window,
// strikes and block live in a bounded table of their own, keyed by address
// and port, so that they outlive the source's peer entry: a peer dropped
// and heard from again is still held to its window and its block.
//
// Guarantees: the table never holds more than `capacity` sources and always
// takes a new one in. To make room it forgets first a source whose block
// has ended, then the source used longest ago that is not blocked, and a
// blocked source only when every one is: forgetting a source only ever
// lets that source through sooner, never keeps another out. Each datagram
// costs O(1).
//
// The caller must pass times that never run backwards.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "lobby/address_index.h"
#include "lobby/intrusive_list.h"

namespace krv {

// As many as the peer table, at under a hundred bytes each: a flood of
// fresh sources pushes an active source's window out only after 100,000
// others, well over a second's worth of what one box takes in.
inline constexpr std::size_t kRateTableCapacity = 100000;

struct RateLimit {
  std::uint64_t source = 0;  // address and port: its key in the table
  double window_start = 0;  // 0: no window yet
  std::uint32_t window_count = 0;
  std::uint32_t strikes = 0;  // refusals since the last block
  double blocked_until = 0;
  ListHook<RateLimit> order;  // in RateTable::open or RateTable::blocked
};

struct RateTable {
  std::unordered_map<std::uint64_t, RateLimit> sources;  // owns them
  // The same sources found without the map's chase: every datagram looks
  // its source up here.
  AddressIndex<RateLimit> index;
  IntrusiveList<RateLimit> open;     // not blocked, used longest ago first
  IntrusiveList<RateLimit> blocked;  // by the end of their block
  std::size_t capacity = kRateTableCapacity;
};

// Accepts or refuses one datagram from `from` at time t, updating its
// window, strikes and block.
bool RateLimitAccept(RateTable& table, const sockaddr_in& from, double t);

// The source's state, or null when the table holds none for it.
const RateLimit* FindRateLimit(const RateTable& table, const sockaddr_in& from);
// Ask the processor for the source's state ahead of its datagram, and,
// once that state is at hand, for its neighbours in the order of use
// (which moving the source to the back writes).
void PrefetchRateLimit(const RateTable& table, const sockaddr_in& from);
void PrefetchRateNeighbours(const RateTable& table, const sockaddr_in& from);

}  // namespace krv
