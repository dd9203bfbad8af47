// Which open connection a newcomer over a connection cap takes the place
// of: one whose answer is done and whose lingering close is pending, the
// longest silent first; else the one that has made the least progress, that
// is, still reading its request and silent longest (on a tie, the one that
// has sent fewer bytes). A connection being answered is never displaced.
// Nor is one the service loop has not looked at yet (seen_by_poll), whose
// request may be waiting unread in its socket. Lingering connections go
// first because a client can make every one of its connections linger (a
// byte after its request is enough) and would otherwise hold its slots for
// the whole lingering time out of reach of newcomers.
//
// The choice walks the connections it is given. The service holds at most
// kMaxConnections (256) of them and its loop already walks all of them on
// every turn; a choice is made only for a newcomer over a cap, so it costs
// no more than one more turn of that walk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http_server/connection.h"

namespace krv {

// The connections a cap counts: all of them, or those of one host or one
// subnet (by HostKey or NetworkKey).
enum class CapScope { All, Host, Network };

// The index of the connection to displace among those of `scope` whose key
// is `key` (any key for All); none when every one is being answered or is
// not yet seen. Connections already closed (fd -1) are skipped.
// True when the connection may be displaced at all.
bool Displaceable(const HttpConnection& connection);

std::optional<std::size_t> ChooseDisplaced(const std::vector<HttpConnection>& connections,
                                           CapScope scope, const std::string& key = "");

}  // namespace krv
