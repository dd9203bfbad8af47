// The per-source rate limit of the UDP intake: at most 40 datagrams in a
// one-second window per address and port; the third datagram refused since
// the last block blocks the source for 15 seconds. Each source's window,
// strikes and block, and the lobby's allowances of logins and broadcasting
// RPCs, live in a bounded table of their own, keyed by address and port, so
// that they outlive the source's peer entry: a peer dropped and heard from
// again, or one that disconnects and connects anew, is still held to them.
//
// Guarantees: the table never holds more than `capacity` sources and always
// takes a new one in. To make room it forgets first a source whose block
// has ended, then the source used longest ago that is not blocked, and a
// blocked source only when every one is: forgetting a source only ever
// lets that source through sooner, never keeps another out. Each datagram
// costs O(1) and, once the table is full, allocates nothing.
//
// The sources live in one array reserved for `capacity` at the first of
// them, found through an open-addressed index of their slot numbers: no
// node per source, and nothing of the table among the peer entries that a
// flood makes and frees, so that the heap they leave can be given back.
//
// The caller must set `capacity` before the first datagram and pass times
// that never run backwards. The table is the lobby thread's alone.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "admission/intrusive_list.h"
#include "admission/open_table.h"
#include "admission/rpc_allowance.h"

namespace krv {

// As many as the peer table, at eighty bytes each: a flood of fresh
// sources pushes an active source's window out only after 100,000 others,
// well over a second's worth of what one box takes in.
inline constexpr std::size_t kRateTableCapacity = 100000;

struct RateLimit {
  std::uint64_t source = 0;  // address and port: its key in the table
  double window_start = 0;  // 0: no window yet
  double blocked_until = 0;
  std::uint32_t window_count = 0;
  std::uint32_t strikes = 0;  // refusals since the last block
  // What the source may ask of the lobby each second. Kept here, not on the
  // peer entry, so that a Disconnect and a new Connect do not refill them.
  RpcAllowance logins;
  RpcAllowance broadcasts;
  ListHook<RateLimit> order;  // in RateTable::open or RateTable::blocked
};

inline ListHook<RateLimit>& OrderHook(RateLimit& limit) { return limit.order; }

struct RateTable {
  RateTable();  // draws the index's seed

  // Every source held, in slots that never move (the lists link them): a
  // forgotten source's slot is the newcomer's.
  std::vector<RateLimit> sources;
  // Slot number + 1 of each source at its probe position, 0 for none
  // (open_table.h); empty until the first source.
  OpenTable<std::uint32_t> index;
  IntrusiveList<RateLimit, OrderHook> open;     // not blocked, used longest ago first
  IntrusiveList<RateLimit, OrderHook> blocked;  // by the end of their block
  std::size_t capacity = kRateTableCapacity;
};

// Accepts or refuses one datagram from `from` at time t, updating its
// window, strikes and block.
bool RateLimitAccept(RateTable& table, const sockaddr_in& from, double t);

// The source's state, or null when the table holds none for it.
const RateLimit* FindRateLimit(const RateTable& table, const sockaddr_in& from);
// The source's state, taken in as RateLimitAccept takes in a new source
// when the table holds none for it. The reference stays valid until the
// table next takes in a source.
RateLimit& TrackSource(RateTable& table, const sockaddr_in& from, double t);

}  // namespace krv
