// The socket work of the lobby on threads of its own, so that the lobby
// thread spends its time on the lobby: a receiver thread that fills
// ReceiveBatches with recvmmsg, and a sender thread that hands SendBatches
// to the kernel with sendmmsg. The lobby state stays on the lobby thread;
// what crosses between the threads is whole batches, through one
// single-producer single-consumer ring in each direction, so nothing is
// locked on the way of a datagram.
//
// Guarantees: batches are received and taken in the order recvmmsg filled
// them, and sent in the order they were handed, so the datagrams of one
// peer keep their order both ways and every datagram is sent in the order
// of the Send calls that queued it. Stop on the sender sends everything
// handed before it returns; Stop on the receiver returns within about
// 50 ms. Both threads are joined by Stop and by the destructors.
//
// The lobby thread may also take the socket work back for a while: Pause
// stops the receiver reading once it has passed on what it read (Parked
// then says so), and WaitSent waits until a sender has sent all it was
// handed; after both, the lobby's own calls on the socket come after
// everything the threads did, so no datagram is lost or overtaken.
//
// The caller must use Take/GiveBack and TakeEmpty/Hand from one thread
// only (the lobby thread), give every batch it took back exactly once, and
// keep the socket open until both are stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "main/receive_batch.h"
#include "main/send_batch.h"
#include "main/spsc_ring.h"

namespace krv {

// Wakes a thread waiting for a ring to fill. The mutex guards no data: it
// only closes the gap between a waiter's last look at the ring and its
// sleep, so that a Ring after a push is never missed.
class Doorbell {
 public:
  void Ring() {
    { std::lock_guard<std::mutex> gap(mutex_); }
    ready_.notify_one();
  }
  // Waits until `done` holds or `limit` has passed; returns `done`'s value.
  template <typename Done>
  bool WaitFor(Done done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> gap(mutex_);
    return ready_.wait_for(gap, limit, done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
};

// A fixed set of batches going round between two threads: the side that
// fills them passes them on through `filled`, the other gives them back
// through `empty`, each push followed by a ring of that ring's bell. Every
// batch is in one ring or held by one side, so neither ring is ever full.
template <typename Batch, std::size_t Count>
struct BatchCirculation {
  BatchCirculation() {
    for (auto& batch : batches) {
      batch = std::make_unique<Batch>();
      (void)empty.TryPush(batch.get());
    }
  }
  void PassOn(Batch* batch) {
    (void)filled.TryPush(batch);
    filled_bell.Ring();
  }
  void GiveBack(Batch* batch) {
    (void)empty.TryPush(batch);
    empty_bell.Ring();
  }

  std::unique_ptr<Batch> batches[Count];
  SpscRing<Batch*, Count> filled;
  SpscRing<Batch*, Count> empty;
  Doorbell filled_bell;
  Doorbell empty_bell;
};

class ReceiverThread {
 public:
  explicit ReceiverThread(int sock);
  ~ReceiverThread();
  ReceiverThread(const ReceiverThread&) = delete;
  ReceiverThread& operator=(const ReceiverThread&) = delete;

  // False with the reason when the thread cannot be started.
  bool Start(std::string& error);
  // The next batch received, waiting up to `limit` for one; null when none
  // came in time or the receiver has failed.
  ReceiveBatch* Take(std::chrono::milliseconds limit);
  // A batch taken and read to its end, for the receiver to fill again.
  void GiveBack(ReceiveBatch* batch);
  // The errno of a failed wait on the socket (the thread then ends), or 0.
  int failure() const { return failure_.load(std::memory_order_acquire); }
  // Stops reading after the read under way, whose batch it still passes
  // on; may be called before Start, so that the thread starts parked.
  void Pause();
  // True once a paused receiver has stopped reading: every batch it filled
  // is in the ring by then.
  bool Parked() const { return parked_.load(); }
  // Reading again, after the lobby has taken what it read itself.
  void Resume();
  void Stop();

 private:
  void Run();

  int sock_;
  BatchCirculation<ReceiveBatch, 8> batches_;  // filled by the receiver
  // Sequentially consistent, both: the lobby stores paused_ then reads
  // parked_, the thread stores parked_ then reads paused_, and one of
  // them must see the other's store.
  std::atomic<bool> paused_{false};
  std::atomic<bool> parked_{false};
  Doorbell resume_bell_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failure_{0};
  std::thread thread_;
};

class SenderThread {
 public:
  SenderThread(int sock, std::atomic<std::uint64_t>& sent);
  ~SenderThread();
  SenderThread(const SenderThread&) = delete;
  SenderThread& operator=(const SenderThread&) = delete;

  bool Start(std::string& error);
  // An empty batch to fill; waits while every batch is on its way out.
  SendBatch* TakeEmpty();
  // Queues a filled batch for sending after those handed before it.
  void Hand(SendBatch* batch);
  // Returns once every batch handed has been sent.
  void WaitSent();
  // Sends what was handed, then ends the thread.
  void Stop();

 private:
  void Run();

  int sock_;
  std::atomic<std::uint64_t>& sent_;
  BatchCirculation<SendBatch, 16> batches_;  // filled by the lobby
  std::atomic<std::size_t> unsent_{0};       // batches handed and not yet sent
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace krv
