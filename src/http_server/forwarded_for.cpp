/*
 * Isolates the last entry of a forwarding header and leaves its validation to ParseClientAddress.
 */
#include "http_server/forwarded_for.h"

namespace krv {

std::optional<ClientAddress> LastForwardedAddress(std::string_view header_value) {
  const std::size_t comma = header_value.rfind(',');
  std::string_view entry =
      comma == std::string_view::npos ? header_value : header_value.substr(comma + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
  // After a trailing comma the entry is empty, which inet_pton rejects, giving none.
  return ParseClientAddress(entry);
}

}  // namespace krv
