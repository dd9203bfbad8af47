// Text for one datagram of the game protocol: every message with its type,
// channel, sequence and length; system messages by name with their fields;
// acknowledgement entries; RPCs with their names and decoded arguments
// (unknown names raw). Where the bytes stop making sense, the text says so
// at that byte, as the server would stop reading there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krvcap/rpc_layouts.h"

namespace krv::cap {

// One line per message (and one for where parsing stopped, if it did), each
// starting with two spaces. `direction` picks the RPC layouts.
std::vector<std::string> DescribeDatagram(const std::uint8_t* data, std::size_t n,
                                          Direction direction);

}  // namespace krv::cap
