// Fuzzes what reaches the server from the operator's side: the control
// socket's request line and the ban file's text. The first byte picks
// which. A ban list the reader accepts must read back unchanged from the
// text the server writes for it, and its compiled set must hold every
// address ban's network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bans/ban_list.h"
#include "control/control_protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if ((data[0] & 1) == 0) {
    ControlRequest request;
    if (ParseControlLine(text, request, error)) {
      fuzz::Check(text.size() < kMaxControlLineBytes, "an oversized line was taken");
      fuzz::Check(ValidBanReason(request.reason), "a bad reason was taken");
    } else {
      fuzz::Check(!error.empty(), "a refusal without a reason");
    }
    return 0;
  }
  std::vector<Ban> bans;
  if (!ParseBanText(text, 0, bans, error)) {
    fuzz::Check(bans.empty() && !error.empty(), "a refused file left bans or no reason");
    return 0;
  }
  std::vector<Ban> again;
  fuzz::Check(ParseBanText(FormatBanText(bans), 0, again, error), "written bans not read back");
  fuzz::Check(again.size() == bans.size(), "written bans read back changed");
  const BanSet set = CompileBans(bans, 0);
  for (std::size_t i = 0; i < bans.size(); ++i) {
    fuzz::Check(again[i].target == bans[i].target && again[i].expires == bans[i].expires &&
                    again[i].created == bans[i].created && again[i].reason == bans[i].reason,
                "a ban changed on its way through the file");
    const BanTarget& target = bans[i].target;
    if (target.kind == BanKind::kIPv4) {
      const std::uint32_t network = (std::uint32_t{target.address[0]} << 24) |
                                    (std::uint32_t{target.address[1]} << 16) |
                                    (std::uint32_t{target.address[2]} << 8) | target.address[3];
      fuzz::Check(IsIPv4Banned(set, network), "an IPv4 ban does not hold its network");
    } else if (target.kind == BanKind::kIPv6) {
      fuzz::Check(IsIPv6Banned(set, target.address), "an IPv6 ban does not hold its network");
    } else {
      fuzz::Check(IsUserBanned(set, target.uid), "a uid ban does not hold its uid");
    }
  }
  return 0;
}
