// Bans: what an operator shut out (an IPv4 or IPv6 address or prefix, or a
// user id), until when and why; the text of the ban file; and the compiled
// set the server looks addresses and user ids up in.
//
// The ban file, one ban a line (lines starting with "#" and empty lines are
// skipped), fields separated by spaces:
//
//   ALVO CRIADO ATÉ [MOTIVO]
//   203.0.113.0/24 2027-01-03T13:00:00Z - flood na porta do lobby
//   uid:4242 2027-01-03T13:00:00Z 2027-01-10T13:00:00Z apelido ofensivo
//
// ALVO is an address ("198.51.100.7", "2001:db8::1"), a prefix in its
// network form ("203.0.113.0/24", "2001:db8:1::/48") or "uid:N"; CRIADO
// and ATÉ are UTC times "%Y-%m-%dT%H:%M:%SZ", ATÉ "-" for a ban without
// end; MOTIVO is the rest of the line. Every field is bounded (see the
// limits below); a file that breaks any rule is refused whole, naming the
// first line at fault.
//
// Pure functions over text and numbers; times are Unix seconds passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krv {

// The most bans a list holds, the longest reason, the longest line of the
// ban file and the largest ban file read.
inline constexpr std::size_t kMaxBans = 10000;
inline constexpr std::size_t kMaxBanReasonBytes = 200;
inline constexpr std::size_t kMaxBanLineBytes = 512;
inline constexpr std::size_t kMaxBanFileBytes = kMaxBans * kMaxBanLineBytes;
// The longest ban: ten years, in seconds.
inline constexpr std::int64_t kMaxBanSeconds = 10LL * 366 * 24 * 3600;
// The shortest prefixes accepted: /0 would shut everybody out.
inline constexpr int kMinIPv4Prefix = 1;
inline constexpr int kMinIPv6Prefix = 1;

enum class BanKind : std::uint8_t { kIPv4, kIPv6, kUser };

struct BanTarget {
  BanKind kind = BanKind::kIPv4;
  // Network byte order; an IPv4 address takes the first four bytes. Host
  // bits past the prefix are always zero.
  std::array<std::uint8_t, 16> address{};
  int prefix = 32;  // bits: 32 or 128 for a single address
  std::int64_t uid = 0;
};

bool operator==(const BanTarget& a, const BanTarget& b);

struct Ban {
  BanTarget target;
  std::int64_t created = 0;  // Unix seconds
  std::int64_t expires = 0;  // Unix seconds; 0: never
  std::string reason;
};

// "a.b.c.d", "a.b.c.d/N", an IPv6 text with an optional "/N" (an
// IPv4-mapped one is taken as the IPv4 address it carries), or "uid:N"
// with N from 1 up. Refuses /0, prefixes longer than the family's, host
// bits set past the prefix and anything else, saying why in `error`.
bool ParseBanTarget(std::string_view text, BanTarget& target, std::string& error);
// The canonical text: "a.b.c.d" for a /32, "a.b.c.0/24", "2001:db8::/48",
// "uid:42".
std::string BanTargetText(const BanTarget& target);

// A duration "N" followed by s, m, h, d or w (seconds ... weeks), from 1
// second up to kMaxBanSeconds.
bool ParseBanDuration(std::string_view text, std::int64_t& seconds);

// A reason is at most kMaxBanReasonBytes of UTF-8 without control bytes.
bool ValidBanReason(std::string_view reason);

// "%Y-%m-%dT%H:%M:%SZ" in UTC, and back (exactly that form).
std::string UtcTimeText(std::int64_t unix_seconds);
bool ParseUtcTime(std::string_view text, std::int64_t& unix_seconds);

// The bans of a file's text, in file order, leaving out those expired at
// `now`. False with "linha N: ..." in `error` for the first fault.
bool ParseBanText(std::string_view text, std::int64_t now, std::vector<Ban>& bans,
                  std::string& error);
// The file's text: a comment header, then one line per ban.
std::string FormatBanText(const std::vector<Ban>& bans);

// True when the ban is over at `now`.
inline bool BanExpired(const Ban& ban, std::int64_t now) {
  return ban.expires != 0 && ban.expires <= now;
}
// True when `ban` shuts out `address` (a single address target), or is the
// same user id.
bool BanCovers(const BanTarget& ban, const BanTarget& address);

// The bans in force at one moment, compiled for lookups: addresses as
// sorted, disjoint ranges, user ids sorted. Looking up costs a binary
// search, and nothing at all when the set is empty.
struct BanSet {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ipv4;  // [first, last], host order
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>> ipv6;
  std::vector<std::int64_t> uids;
  // The earliest end among the bans compiled in; 0 when none ends. The
  // owner compiles the set again then.
  std::int64_t next_expiry = 0;
};

// The set of the bans not expired at `now`.
BanSet CompileBans(const std::vector<Ban>& bans, std::int64_t now);

bool IsIPv4Banned(const BanSet& set, std::uint32_t host_order_address);
bool IsIPv6Banned(const BanSet& set, const std::array<std::uint8_t, 16>& address);
bool IsUserBanned(const BanSet& set, std::int64_t uid);

}  // namespace krv
