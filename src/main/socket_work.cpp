#include "main/socket_work.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/log.h"

namespace krv {

namespace {

// The wait while taking back is short: the receiver parks without a word.
constexpr std::chrono::milliseconds kTakingBackWait{1};

void ReportWaitFailure(int error) {
  LogBare(LogPriority::kFailure, "poll: %s", std::strerror(error));
}

std::uint64_t DatagramsSoFar(const LobbyMetrics& metrics) {
  return metrics.datagrams_received.load(std::memory_order_relaxed) +
         metrics.datagrams_sent.load(std::memory_order_relaxed);
}

// The receiver's next batch. A failed wait of the receiver thread ends the
// server.
void TakeFromReceiver(SocketWork& work, LoopClock clock, TurnBatch& next) {
  if (work.taken == nullptr) {
    if (const int failure = work.receiver->failure(); failure != 0) {
      ReportWaitFailure(failure);
      next.failed = true;
      return;
    }
    const double wait_start = clock();
    work.taken = work.receiver->Take(
        work.taking_back ? kTakingBackWait : std::chrono::milliseconds(kLoopWaitMillis));
    next.waited = clock() - wait_start;
  }
  next.batch = work.taken;
}

// What is left of the lobby thread's own batch, or a new one read from the
// socket.
void ReadItself(SocketWork& work, LoopClock clock, TurnBatch& next) {
  ReceiveBatch& own = *work.own;
  if (own.next == own.count) {
    pollfd pfd{work.sock, POLLIN, 0};
    const double wait_start = clock();
    const int ready = ::poll(&pfd, 1, kLoopWaitMillis);
    const int error = errno;
    next.waited = clock() - wait_start;
    if (ready < 0) {
      if (error == EINTR) return;
      ReportWaitFailure(error);
      next.failed = true;
      return;
    }
    if (ready == 0 || ReceiveDatagrams(work.sock, own) <= 0) return;
  }
  next.batch = &own;
}

}  // namespace

SocketWork::~SocketWork() { StopSocketWork(*this); }

bool StartSocketWork(SocketWork& work, SocketMode mode, int sock, int senders,
                     std::atomic<std::uint64_t>& sent, std::string& error) {
  work.sock = sock;
  work.mode = mode;
  bool started = true;
  if (mode != SocketMode::kInline) {
    std::vector<SenderThread*> sender_list;
    work.receiver = std::make_unique<ReceiverThread>(sock);
    // In auto the lobby thread starts with the socket work itself: the
    // receiver starts parked, before it could read anything.
    if (mode == SocketMode::kAuto) work.receiver->Pause();
    started = work.receiver->Start(error);
    for (int i = 0; i < senders && started; ++i) {
      work.senders.push_back(std::make_unique<SenderThread>(sock, sent));
      started = work.senders.back()->Start(error);
      sender_list.push_back(work.senders.back().get());
    }
    if (started) {
      work.sink = std::make_unique<UdpSink>(sock, sent, sender_list);
      if (mode == SocketMode::kAuto) work.sink->UseSenders(false);
      work.threads = mode == SocketMode::kThreads;
    } else {
      work.receiver.reset();
      work.senders.clear();
      work.mode = SocketMode::kInline;
    }
  }
  if (work.sink == nullptr) work.sink = std::make_unique<UdpSink>(sock, sent);
  if (work.mode != SocketMode::kThreads) work.own = std::make_unique<ReceiveBatch>();
  return started;
}

void SteerSocketWork(SocketWork& work, LoopClock clock, LobbyMetrics& metrics) {
  if (work.mode == SocketMode::kAuto) {
    const bool want =
        UpdateSocketStrategy(work.strategy, clock(), work.waited, DatagramsSoFar(metrics));
    work.waited = 0;
    const bool before = work.threads;
    HandOverSocketWork(work, want);
    if (work.threads != before) {
      Bump(work.threads ? metrics.socket_work_to_threads : metrics.socket_work_to_lobby_thread);
    }
  }
  Set(metrics.socket_work_on_threads, work.threads ? 1 : 0);
}

void HandOverSocketWork(SocketWork& work, bool threads) {
  if (work.mode != SocketMode::kAuto) return;
  ReceiverThread& receiver = *work.receiver;
  if (threads && !work.threads && work.own->next == work.own->count) {
    work.sink->UseSenders(true);
    receiver.Resume();
    work.threads = true;
    work.taking_back = false;
  } else if (!threads && work.threads && !work.taking_back) {
    receiver.Pause();
    work.taking_back = true;
  }
  if (work.taking_back && work.taken == nullptr && receiver.Parked()) {
    // Parked: whatever it read is in the ring by now.
    work.taken = receiver.Take(std::chrono::milliseconds(0));
    if (work.taken == nullptr) {
      work.sink->UseSenders(false);
      work.threads = false;
      work.taking_back = false;
    }
  }
}

TurnBatch NextBatch(SocketWork& work, LoopClock clock) {
  TurnBatch next;
  if (work.threads) {
    TakeFromReceiver(work, clock, next);
  } else {
    ReadItself(work, clock, next);
  }
  work.waited += next.waited;
  return next;
}

void BatchTakenIn(SocketWork& work, ReceiveBatch& batch) {
  if (&batch != work.taken || batch.next != batch.count) return;
  work.receiver->GiveBack(work.taken);
  work.taken = nullptr;
}

ReceiveBatch* ReadyBatch(SocketWork& work) {
  if (!work.threads || work.taking_back || work.taken != nullptr) return nullptr;
  work.taken = work.receiver->Take(std::chrono::milliseconds(0));
  return work.taken;
}

void StopSocketWork(SocketWork& work) {
  if (work.taken != nullptr) work.receiver->GiveBack(work.taken);
  work.taken = nullptr;
  if (work.receiver != nullptr) work.receiver->Stop();
  for (auto& sender : work.senders) sender->Stop();
}

}  // namespace krv
