#include "admission/rpc_allowance.h"

namespace krv {

namespace {

constexpr double kWindowSeconds = 1.0;
constexpr double kNoticeIntervalSeconds = 60.0;

}  // namespace

bool TakeAllowance(RpcAllowance& allowance, double now, std::uint32_t per_second) {
  if (allowance.window_start == 0 || now - allowance.window_start >= kWindowSeconds) {
    allowance.window_start = now;
    allowance.count = 0;
  }
  if (allowance.count >= per_second) return false;
  ++allowance.count;
  return true;
}

std::uint64_t NoticeDue(MinuteNotice& notice, double now) {
  ++notice.refused;
  if (notice.reported && now - notice.reported_at < kNoticeIntervalSeconds) return 0;
  notice.reported = true;
  notice.reported_at = now;
  const std::uint64_t refused = notice.refused;
  notice.refused = 0;
  return refused;
}

}  // namespace krv
