#include "main/turn_log.h"

#include "log/log.h"

namespace krv {

void BufferTurnLog() { BufferLog(true); }

void FlushTurnLog() { FlushLog(); }

}  // namespace krv
