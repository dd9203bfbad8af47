#include "http_server/forwarded_for.h"

#include <arpa/inet.h>

namespace krv {

bool IsIpv4Address(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::optional<std::string> LastForwardedAddress(std::string_view header_value) {
  const std::size_t comma = header_value.rfind(',');
  std::string_view entry =
      comma == std::string_view::npos ? header_value : header_value.substr(comma + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
  std::string text(entry);
  if (!IsIpv4Address(text)) return std::nullopt;
  return text;
}

}  // namespace krv
