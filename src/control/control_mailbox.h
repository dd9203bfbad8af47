// Hands control commands from the control thread to the lobby thread, which
// alone touches the lobby's state: the control thread posts a job and
// waits; the lobby thread, once per turn, runs every job posted since and
// marks each done. Jobs run with the mailbox's lock held, so a job the
// control thread gave up waiting for is either still queued (and taken
// back) or already done: it never runs after its poster has gone.
//
// The lobby's check for work is one atomic load, so a turn without a
// command pays nothing more.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/types.h>

#include "control/control_protocol.h"

namespace krv {

struct ControlJob {
  ControlRequest request;
  uid_t operator_uid = 0;
  ControlReply reply;
  bool done = false;
};

class ControlMailbox {
 public:
  // Control thread: posts the job and waits for it. False, the job not run,
  // when the mailbox is closed or the lobby did not take it within `wait`.
  bool Run(ControlJob& job, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(&job);
    pending_.store(true, std::memory_order_release);
    const bool finished =
        done_.wait_for(lock, wait, [&] { return job.done || closed_; }) && job.done;
    if (!finished) {
      jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
      pending_.store(!jobs_.empty(), std::memory_order_release);
    }
    return finished;
  }

  // Lobby thread: whether a job waits, cheaply.
  bool Pending() const { return pending_.load(std::memory_order_acquire); }

  // Lobby thread: runs `run(job)` for every job waiting, in order.
  template <typename Run>
  void ServeAll(Run&& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!jobs_.empty()) {
      ControlJob* job = jobs_.front();
      jobs_.pop_front();
      run(*job);
      job->done = true;
    }
    pending_.store(false, std::memory_order_release);
    done_.notify_all();
  }

  // No job is taken any more; whoever waits is told at once.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<ControlJob*> jobs_;
  std::atomic<bool> pending_{false};
  bool closed_ = false;
};

}  // namespace krv
