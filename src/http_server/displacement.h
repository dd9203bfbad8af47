// Which open connection a newcomer over a connection cap takes the place
// of, and which connections are shielded from that.
//
// Shielded: a connection being answered (Writing); one the service loop has
// not looked at yet (seen_by_poll), whose request may be waiting unread in
// its socket; and a newcomer, accepted less than kNewcomerGrace ago, so
// that a real client has time to send its request however fast a crowd
// reconnects around it. The newcomer's grace is not given to a connection
// from an address that had one displaced unanswered within kReturnWindow:
// a crowd that is closed for its silence and comes straight back is
// displaced first again, rather than holding slots a second at a time.
//
// Among the others, the first to go is: a lingering one (its answer is
// done and only its close is pending: a client can make every one of its
// connections linger with a byte after its request, and would otherwise
// hold its slots for the whole lingering time); then one from the /24
// (IPv6 /48) that holds the most connections, then from the address that
// holds the most, so that a crowd gives up its slots before a lone client;
// then one from a returning address; then the one silent longest, and on a
// tie the one that has sent fewer bytes.
//
// The choice walks the connections it is given. The service holds at most
// kMaxConnections (256) of them and its loop already walks all of them on
// every turn; a choice is made only for a newcomer over a cap, so it costs
// no more than one more turn of that walk.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server/connection.h"

namespace krv {

inline constexpr auto kNewcomerGrace = std::chrono::seconds(1);
inline constexpr auto kReturnWindow = std::chrono::seconds(10);
// Addresses remembered as returning, at most; past it the expired marks
// go, and if none has, all of them.
inline constexpr std::size_t kMaxReturningAddresses = 4096;

// The connections a cap counts: all of them, or those of one host or one
// subnet (by HostKey or NetworkKey).
enum class CapScope { All, Host, Network };

// Open connections by HostKey or by NetworkKey.
using ConnectionCounts = std::unordered_map<std::string, std::size_t>;
struct HeldConnections {
  const ConnectionCounts& per_host;
  const ConnectionCounts& per_network;
};

// The addresses (HostKey) whose connections were displaced unanswered, and
// when last.
struct DisplacedAddresses {
  std::unordered_map<std::string, HttpClock::time_point> last;
};
// Marks the address (none for a trusted proxy's empty key) as having had a
// connection displaced unanswered at `now`, making room among the marks
// past kMaxReturningAddresses.
void NoteDisplaced(DisplacedAddresses& displaced, const std::string& host,
                   HttpClock::time_point now);
// True when the address had a connection displaced unanswered less than
// kReturnWindow before `now`: its newcomers get no grace.
bool Returning(const DisplacedAddresses& displaced, const std::string& host,
               HttpClock::time_point now);

// True when the connection may be displaced at `now`: open, not being
// answered, looked at by the loop, and past its newcomer's grace.
bool Displaceable(const HttpConnection& connection, HttpClock::time_point now);
// When the connection's newcomer's grace ends: kNewcomerGrace after it was
// accepted, or the distant past for one from a returning address, which
// has none.
HttpClock::time_point GraceEnds(const HttpConnection& connection);

// The index of the connection to displace among those of `scope` whose key
// is `key` (any key for All); none when every one is shielded. Connections
// already closed (fd -1) are skipped.
std::optional<std::size_t> ChooseDisplaced(const std::vector<HttpConnection>& connections,
                                           HttpClock::time_point now, const HeldConnections& held,
                                           CapScope scope, const std::string& key = "");

}  // namespace krv
