// The client address a trusted reverse proxy names in X-Forwarded-For. A
// proxy appends the address it received the request from, so only the last
// entry is the proxy's own statement; earlier entries come from the client
// and prove nothing.
#pragma once

#include <optional>
#include <string_view>

#include "http_server/client_address.h"

namespace krv {

// The last comma-separated entry of the header's value, blanks around it
// removed, when it is a dotted-decimal IPv4 or an IPv6 address; none
// otherwise.
std::optional<ClientAddress> LastForwardedAddress(std::string_view header_value);

}  // namespace krv
