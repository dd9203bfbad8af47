// A client's address on the HTTP side, IPv4 or IPv6, and the keys the
// connection caps and the rate limit count it under. An IPv6 host commonly
// holds a whole /64, so an IPv6 client is counted by its /64 wherever an
// IPv4 client is counted by its address, and by its /48 wherever an IPv4
// client is counted by its /24. IPv4 clients reaching a dual-stack socket
// arrive as IPv4-mapped IPv6 addresses and are taken as the IPv4 address
// they carry, so one client is one key whichever way it came.
//
// Pure functions over bytes and text; no name resolution.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krv {

struct ClientAddress {
  bool ipv6 = false;
  // Network byte order; an IPv4 address takes the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
};

// Dotted-decimal IPv4 or IPv6 text (as inet_pton reads them: no zone, no
// brackets, no port). An IPv4-mapped IPv6 text gives the IPv4 address.
std::optional<ClientAddress> ParseClientAddress(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6 (mapped
// ones unmapped); none for any other family.
std::optional<ClientAddress> FromSocketAddress(const sockaddr_storage& address);

// Dotted decimal, or the canonical IPv6 text (RFC 5952, as inet_ntop).
std::string AddressText(const ClientAddress& address);

// The host a per-address cap counts: the IPv4 address, or the IPv6 /64.
// Opaque bytes, for use as a map key only.
std::string HostKey(const ClientAddress& address);

// The network a per-network cap counts: the IPv4 /24, or the IPv6 /48.
std::string NetworkKey(const ClientAddress& address);

// The rate limit's bucket name: the dotted IPv4 address, or the IPv6 /64
// as text, "2001:db8:1:2::/64".
std::string RateKey(const ClientAddress& address);

}  // namespace krv
