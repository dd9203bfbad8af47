// The server's log on standard error, gathered per turn of the main loop:
// while the server runs, the log's lines gather in its buffer (BufferLog),
// and the loop flushes it once per turn, just before it waits. Lines then
// leave whole and in the order they were written, in one write per turn
// however many there are (up to the buffer's 1 MiB: a turn that logs more
// is written in as many pieces, each of whole lines, still in order).
//
// The caller must call BufferTurnLog before anything is written to
// standard error in the process, and FlushTurnLog before every wait and on
// every way out of the server (exit() flushes too, but a flush at the point
// of return keeps the order with whatever a caller prints next).
#pragma once

namespace krv {

void BufferTurnLog();
void FlushTurnLog();

}  // namespace krv
