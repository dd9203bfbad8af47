/*
 * Turns address text and socket addresses into ClientAddress values, and those into display text
 * and counting keys. Both entry points pass IPv6 bytes through FromIpv6Bytes, so a mapped address
 * is already IPv4 before a key is built from it. HostKey and NetworkKey cut raw bytes, while
 * RateKey yields readable text.
 */
#include "http_server/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace krv {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

ClientAddress FromIpv6Bytes(const std::uint8_t* bytes) {
  ClientAddress address;
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(address.bytes.data(), bytes + 12, 4);
    return address;
  }
  address.ipv6 = true;
  std::memcpy(address.bytes.data(), bytes, 16);
  return address;
}

// The family tag, then the first `ipv4_bytes` or `ipv6_bytes` bytes.
std::string Prefix(const ClientAddress& address, std::size_t ipv4_bytes, std::size_t ipv6_bytes) {
  std::string key(1, address.ipv6 ? '6' : '4');
  key.append(reinterpret_cast<const char*>(address.bytes.data()),
             address.ipv6 ? ipv6_bytes : ipv4_bytes);
  return key;
}

}  // namespace

std::optional<ClientAddress> ParseClientAddress(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string terminated(text);
  ClientAddress address;
  if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET6, terminated.c_str(), bytes) == 1) return FromIpv6Bytes(bytes);
  return std::nullopt;
}

std::optional<ClientAddress> FromSocketAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    ClientAddress client;
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(client.bytes.data(), &ipv4.sin_addr, 4);
    return client;
  }
  if (address.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    return FromIpv6Bytes(ipv6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::string AddressText(const ClientAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

std::string HostKey(const ClientAddress& address) { return Prefix(address, 4, 8); }

std::string NetworkKey(const ClientAddress& address) { return Prefix(address, 3, 6); }

std::string RateKey(const ClientAddress& address) {
  if (!address.ipv6) return AddressText(address);
  ClientAddress network = address;
  // Clearing the last eight bytes gives the whole /64 one name: 2001:db8:5:6::7 and
  // 2001:db8:5:6::9 both become "2001:db8:5:6::/64".
  std::fill(network.bytes.begin() + 8, network.bytes.end(), 0);
  return AddressText(network) + "/64";
}

}  // namespace krv
