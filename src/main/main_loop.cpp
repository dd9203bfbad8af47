#include "main/main_loop.h"

#include <ctime>

#include "clock/clock.h"
#include "log/log_budget.h"
#include "main/heap_trim.h"
#include "main/intake.h"
#include "main/server.h"
#include "main/turn_log.h"

namespace krv {

namespace {

// Receive batches taken in one turn at the most, when the receiver has
// them ready: four fill a sender's batch with two senders.
constexpr std::size_t kReadyBatchesPerTurn = 4;

// A turn's work, its wait for datagrams left out, for the turn histogram.
// A turn is filed when the next one begins, so every way a turn ends (a
// wait that timed out, a batch taken in) is counted alike.
struct TurnTiming {
  double started = 0;  // 0: no turn yet
  double waited = 0;   // the loop adds each wait of the turn
};

void BeginTurn(TurnTiming& timing, DurationHistogram& turns, double now) {
  if (timing.started != 0) Observe(turns, now - timing.started - timing.waited);
  timing.started = now;
  timing.waited = 0;
}

// What every turn does before it takes datagrams in: the outputs reopened
// when asked, the turn's time taken, the timers, the heap given back once
// the table has shrunk, and the log, the answers and the recording of the
// turn before written out.
void StartTurn(ServerCtx& ctx, RunOutputs& outputs, TurnControl& control, HeapTrim& heap_trim,
               TurnTiming& timing) {
  if (g_reopen) {
    g_reopen = 0;
    NotifyReloading(outputs.notifier);
    control.reopen();
    NotifyReloaded(outputs.notifier);
  }
  const double turn = MonotonicSeconds();
  ServiceNotifyTurn(outputs.notifier, turn,
                    ServiceProgress{++outputs.turns, control.http.LoopTurns(),
                                    control.http.Running()},
                    ctx.metrics);
  BeginTurn(timing, ctx.metrics.turn_seconds, turn);
  RunTurnTimers(ctx, turn);
  ModerationTurn(ctx, control.moderation, control.mailbox, std::time(nullptr), control.reopen);
  if (HeapTrimDue(heap_trim, PeerCount(ctx.peers), turn)) TrimHeap();
  FlushLogBudgets(turn);
  FlushTurnLog();
  ctx.sink->Flush();  // packed, recorded, then on the socket
  FlushPcap(outputs.pcap);
  FlushCapture(outputs);
}

}  // namespace

bool RunMainLoop(ServerCtx& ctx, const ServerIdentity& server, RunOutputs& outputs,
                 TurnControl& control, SocketWork& work) {
  TurnTiming timing;
  HeapTrim heap_trim;
  bool stopped_by_signal = true;
  while (!g_stop) {
    StartTurn(ctx, outputs, control, heap_trim, timing);
    SteerSocketWork(work, MonotonicSeconds, ctx.metrics);
    const TurnBatch next = NextBatch(work, MonotonicSeconds);
    timing.waited += next.waited;
    if (next.failed) {
      stopped_by_signal = false;
      break;
    }
    if (next.batch == nullptr) continue;
    // What is left of the batch once the turn's intake has taken its time
    // goes first in the next turn, after that turn's timers. With the
    // threads, the batches the receiver has ready go in the same turn, up
    // to the turn's intake time: the sink then hands the senders fewer,
    // fuller batches, and each one handed to a sender asleep costs a
    // wake-up on both sides.
    const double intake_start = MonotonicSeconds();
    ReceiveBatch* batch = next.batch;
    for (std::size_t taken = 1; batch != nullptr; ++taken) {
      IntakeBatch(ctx, server, outputs.capture, *batch, MonotonicSeconds, &outputs.pcap,
                  intake_start);
      // Read before BatchTakenIn: a batch given back is the receiver's.
      const bool whole = batch->next == batch->count;
      BatchTakenIn(work, *batch);
      if (!whole || taken == kReadyBatchesPerTurn ||
          MonotonicSeconds() - intake_start >= kIntakeSecondsPerTurn) {
        break;
      }
      batch = ReadyBatch(work);
    }
  }
  return stopped_by_signal;
}

}  // namespace krv
