// The lobby's socket work (the wait on the UDP socket, recvmmsg, sendmmsg)
// and who does it: where the main loop's batches of datagrams come from and
// where its sink's datagrams leave. Three ways:
//
// - inline: no threads; the lobby thread waits on the socket, reads it and
//   sends through its sink itself;
// - threads: a receiver thread reads and sender threads send, always
//   (socket_threads.h);
// - auto: the lobby thread starts with the work and, as SocketStrategy
//   decides once a turn, hands it to the threads under load and takes it
//   back once the load has gone.
//
// Handing over waits until the batch the lobby thread read itself has been
// taken in; taking back pauses the receiver, takes in what it had read, and
// lets the senders send all they were handed before the lobby thread reads
// or sends itself. So every datagram is read once, and each peer's
// datagrams are taken in and sent in their order, across any number of
// hand-overs.
//
// Threads: the lobby thread alone calls these functions and the sink; the
// receiver and the senders touch only the socket and their batches.
// The caller must ensure: each turn SteerSocketWork, then NextBatch, then
// (for a batch) its intake and BatchTakenIn; the sink's last Flush before
// StopSocketWork; the socket open until StopSocketWork (or the destructor)
// has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "main/intake.h"
#include "main/receive_batch.h"
#include "main/socket_strategy.h"
#include "main/socket_threads.h"
#include "main/udp_sink.h"
#include "metrics/metrics.h"

namespace krv {

// The longest a turn waits for datagrams, so that the timers run at least
// about 20 times a second and a stop signal is seen within about 50 ms.
inline constexpr int kLoopWaitMillis = 50;

enum class SocketMode { kInline, kThreads, kAuto };

struct SocketWork {
  SocketWork() = default;
  ~SocketWork();
  SocketWork(const SocketWork&) = delete;
  SocketWork& operator=(const SocketWork&) = delete;

  SocketMode mode = SocketMode::kInline;
  int sock = -1;
  std::unique_ptr<ReceiverThread> receiver;  // null when inline
  std::vector<std::unique_ptr<SenderThread>> senders;
  // After the senders, so that it goes first: it holds batches of theirs.
  std::unique_ptr<UdpSink> sink;
  std::unique_ptr<ReceiveBatch> own;  // read by the lobby thread; null in kThreads
  ReceiveBatch* taken = nullptr;      // from the receiver, not yet taken in to its end
  SocketStrategy strategy;
  bool threads = false;      // the receiver reads the socket
  bool taking_back = false;  // the receiver is pausing; its batches still come
  double waited = 0;         // seconds waited since the strategy last looked
};

// Sets the work up on `sock`, for `mode` with `senders` sender threads
// (ignored when inline). The datagrams the kernel took are added to `sent`.
// False, with the reason in `error`, when the threads could not be
// started: the work is then inline, every thread started stopped again.
bool StartSocketWork(SocketWork& work, SocketMode mode, int sock, int senders,
                     std::atomic<std::uint64_t>& sent, std::string& error);

// Once a turn, at its start: in auto, what the strategy wants at the
// clock's time with the lobby's datagram counts; the other ways never
// change hands. Shows in `metrics` who has the work and counts each
// change of hands.
void SteerSocketWork(SocketWork& work, LoopClock clock, LobbyMetrics& metrics);

// The hand-over step of auto on its own: towards the threads (`threads`)
// or back to the lobby thread, as far as it can go this turn. Does nothing
// in the other ways.
void HandOverSocketWork(SocketWork& work, bool threads);

// What a turn takes in.
struct TurnBatch {
  ReceiveBatch* batch = nullptr;  // null: nothing this turn
  double waited = 0;  // seconds this turn waited for datagrams
  bool failed = false;  // the wait on the socket failed (logged): the loop ends
};

// The batch to take in this turn: what is left of the last one, or a new
// one, waited for up to kLoopWaitMillis (shorter while taking back).
TurnBatch NextBatch(SocketWork& work, LoopClock clock);

// After the intake of a batch NextBatch gave: one of the receiver's, read
// to its end, goes back to it.
void BatchTakenIn(SocketWork& work, ReceiveBatch& batch);

// With the threads, once the turn's batch has gone back: a further batch
// the receiver has ready now, for the same turn, without waiting. Null
// when there is none, inline, and while taking back. The caller treats it
// as a batch NextBatch gave (its intake, then BatchTakenIn).
ReceiveBatch* ReadyBatch(SocketWork& work);

// Gives back the batch held and stops the threads, the senders once they
// have sent everything handed to them. Safe more than once.
void StopSocketWork(SocketWork& work);

}  // namespace krv
