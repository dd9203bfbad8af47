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

}  // namespace

ReceiverThread::ReceiverThread(int sock) : sock_(sock) {
  for (auto& batch : batches_) {
    batch = std::make_unique<ReceiveBatch>();
    (void)empty_.TryPush(batch.get());
  }
}

ReceiverThread::~ReceiverThread() { Stop(); }

bool ReceiverThread::Start(std::string& error) {
  return StartThread(thread_, error, [this] { Run(); });
}

void ReceiverThread::Run() {
  ReceiveBatch* batch = nullptr;
  while (!stop_.load(std::memory_order_acquire)) {
    if (batch == nullptr && !empty_.TryPop(batch)) {
      // Every batch is with the lobby: the kernel's buffer holds the rest.
      (void)empty_bell_.WaitFor(
          [this] { return !empty_.Empty() || stop_.load(std::memory_order_acquire); }, kIdleWait);
      continue;
    }
    pollfd ready{sock_, POLLIN, 0};
    const int got = ::poll(&ready, 1, kPollMillis);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_.store(errno, std::memory_order_release);
      filled_bell_.Ring();
      break;
    }
    if (got == 0 || ReceiveDatagrams(sock_, *batch) <= 0) continue;
    (void)filled_.TryPush(batch);  // never full: the ring holds every batch
    batch = nullptr;
    filled_bell_.Ring();
  }
}

ReceiveBatch* ReceiverThread::Take(std::chrono::milliseconds limit) {
  ReceiveBatch* batch = nullptr;
  if (filled_.TryPop(batch)) return batch;
  (void)filled_bell_.WaitFor([this] { return !filled_.Empty() || failure() != 0; }, limit);
  return filled_.TryPop(batch) ? batch : nullptr;
}

void ReceiverThread::GiveBack(ReceiveBatch* batch) {
  (void)empty_.TryPush(batch);
  empty_bell_.Ring();
}

void ReceiverThread::Stop() {
  stop_.store(true, std::memory_order_release);
  empty_bell_.Ring();
  if (thread_.joinable()) thread_.join();
}

SenderThread::SenderThread(int sock, std::atomic<std::uint64_t>& sent) : sock_(sock), sent_(sent) {
  for (auto& batch : batches_) {
    batch = std::make_unique<SendBatch>();
    (void)empty_.TryPush(batch.get());
  }
}

SenderThread::~SenderThread() { Stop(); }

bool SenderThread::Start(std::string& error) {
  return StartThread(thread_, error, [this] { Run(); });
}

void SenderThread::Run() {
  while (true) {
    SendBatch* batch = nullptr;
    if (filled_.TryPop(batch)) {
      SendBatchNow(sock_, *batch, sent_);
      (void)empty_.TryPush(batch);
      empty_bell_.Ring();
      continue;
    }
    // Stop is set after the last Hand: once it is seen, an empty ring
    // stays empty.
    if (stop_.load(std::memory_order_acquire)) {
      if (filled_.Empty()) return;
      continue;
    }
    (void)filled_bell_.WaitFor(
        [this] { return !filled_.Empty() || stop_.load(std::memory_order_acquire); }, kIdleWait);
  }
}

SendBatch* SenderThread::TakeEmpty() {
  SendBatch* batch = nullptr;
  while (!empty_.TryPop(batch)) {
    (void)empty_bell_.WaitFor([this] { return !empty_.Empty(); }, kIdleWait);
  }
  return batch;
}

void SenderThread::Hand(SendBatch* batch) {
  (void)filled_.TryPush(batch);  // never full: the ring holds every batch
  filled_bell_.Ring();
}

void SenderThread::Stop() {
  stop_.store(true, std::memory_order_release);
  filled_bell_.Ring();
  if (thread_.joinable()) thread_.join();
}

}  // namespace krv
