#include "main/socket_threads.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

namespace krv {

namespace {

// How long a thread with nothing to do sleeps before it looks at its stop
// flag again; Stop also rings it awake.
constexpr std::chrono::milliseconds kIdleWait{50};
constexpr int kPollMillis = 50;

bool StartThread(std::thread& thread, std::string& error, auto body) {
  try {
    thread = std::thread(body);
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
}

// Sets the stop flag, wakes the thread where it may sleep and joins it.
void StopThread(std::thread& thread, std::atomic<bool>& stop, Doorbell& bell) {
  stop.store(true, std::memory_order_release);
  bell.Ring();
  if (thread.joinable()) thread.join();
}

}  // namespace

ReceiverThread::ReceiverThread(int sock) : sock_(sock) {}

ReceiverThread::~ReceiverThread() { Stop(); }

bool ReceiverThread::Start(std::string& error) {
  return StartThread(thread_, error, [this] { Run(); });
}

void ReceiverThread::Run() {
  ReceiveBatch* batch = nullptr;
  while (!stop_.load(std::memory_order_acquire)) {
    if (paused_.load()) {
      parked_.store(true);
      (void)resume_bell_.WaitFor(
          [this] { return !paused_.load() || stop_.load(std::memory_order_acquire); },
          kIdleWait);
      continue;
    }
    parked_.store(false);
    // Paused in the meantime: park before reading anything more.
    if (paused_.load()) continue;
    if (batch == nullptr && !batches_.empty.TryPop(batch)) {
      // Every batch is with the lobby: the kernel's buffer holds the rest.
      (void)batches_.empty_bell.WaitFor(
          [this] { return !batches_.empty.Empty() || stop_.load(std::memory_order_acquire); },
          kIdleWait);
      continue;
    }
    pollfd ready{sock_, POLLIN, 0};
    const int got = ::poll(&ready, 1, kPollMillis);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_.store(errno, std::memory_order_release);
      batches_.filled_bell.Ring();
      break;
    }
    if (got == 0 || ReceiveDatagrams(sock_, *batch) <= 0) continue;
    batches_.PassOn(batch);
    batch = nullptr;
  }
}

ReceiveBatch* ReceiverThread::Take(std::chrono::milliseconds limit) {
  ReceiveBatch* batch = nullptr;
  if (batches_.filled.TryPop(batch)) return batch;
  (void)batches_.filled_bell.WaitFor(
      [this] { return !batches_.filled.Empty() || failure() != 0; }, limit);
  return batches_.filled.TryPop(batch) ? batch : nullptr;
}

void ReceiverThread::GiveBack(ReceiveBatch* batch) { batches_.GiveBack(batch); }

void ReceiverThread::Pause() { paused_.store(true); }

void ReceiverThread::Resume() {
  paused_.store(false);
  resume_bell_.Ring();
}

void ReceiverThread::Stop() {
  stop_.store(true, std::memory_order_release);
  resume_bell_.Ring();
  StopThread(thread_, stop_, batches_.empty_bell);
}

SenderThread::SenderThread(int sock, std::atomic<std::uint64_t>& sent) : sock_(sock), sent_(sent) {}

SenderThread::~SenderThread() { Stop(); }

bool SenderThread::Start(std::string& error) {
  return StartThread(thread_, error, [this] { Run(); });
}

void SenderThread::Run() {
  while (true) {
    SendBatch* batch = nullptr;
    if (batches_.filled.TryPop(batch)) {
      SendBatchNow(sock_, *batch, sent_);
      unsent_.fetch_sub(1, std::memory_order_release);
      batches_.GiveBack(batch);
      continue;
    }
    // Stop is set after the last Hand: once it is seen, an empty ring
    // stays empty.
    if (stop_.load(std::memory_order_acquire)) {
      if (batches_.filled.Empty()) return;
      continue;
    }
    (void)batches_.filled_bell.WaitFor(
        [this] { return !batches_.filled.Empty() || stop_.load(std::memory_order_acquire); },
        kIdleWait);
  }
}

SendBatch* SenderThread::TakeEmpty() {
  SendBatch* batch = nullptr;
  while (!batches_.empty.TryPop(batch)) {
    (void)batches_.empty_bell.WaitFor([this] { return !batches_.empty.Empty(); }, kIdleWait);
  }
  return batch;
}

void SenderThread::Hand(SendBatch* batch) {
  unsent_.fetch_add(1, std::memory_order_relaxed);
  batches_.PassOn(batch);
}

void SenderThread::WaitSent() {
  // GiveBack rings the empty bell after each batch sent.
  while (unsent_.load(std::memory_order_acquire) != 0) {
    (void)batches_.empty_bell.WaitFor(
        [this] { return unsent_.load(std::memory_order_acquire) == 0; }, kIdleWait);
  }
}

void SenderThread::Stop() { StopThread(thread_, stop_, batches_.filled_bell); }

}  // namespace krv
