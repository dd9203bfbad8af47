// The modes of krvload. Each prints its report on standard output and
// returns the exit status: 0 for a clean run, 1 when a peer failed, a
// Disconnect arrived or the tool could not start.
#pragma once

#include "krvload/options.h"

namespace krv::load {

int RunPing(const LoadOptions& options);
int RunMatch(const LoadOptions& options);
int RunIdle(const LoadOptions& options);
int RunEcho(const LoadOptions& options);
int RunFlood(const LoadOptions& options);

}  // namespace krv::load
