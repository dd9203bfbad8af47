// The client address a trusted reverse proxy names in X-Forwarded-For. A
// proxy appends the address it received the request from, so only the last
// entry is the proxy's own statement; earlier entries come from the client
// and prove nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krv {

// The last comma-separated entry of the header's value, blanks around it
// removed, when it is a dotted-decimal IPv4 address; none otherwise.
std::optional<std::string> LastForwardedAddress(std::string_view header_value);

// True for dotted-decimal IPv4 text (four numbers 0-255, no leading zeros).
bool IsIpv4Address(const std::string& text);

}  // namespace krv
