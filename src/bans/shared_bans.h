// The bans in force as the HTTP thread sees them: the lobby thread, which
// owns the ban list, publishes a new compiled set after every change, and
// the HTTP thread takes the current one for each request. A reader holds
// its set for as long as it looks at it; the lock is held only to swap or
// copy the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "bans/ban_list.h"

namespace krv {

class SharedBans {
 public:
  void Publish(std::shared_ptr<const BanSet> set) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = std::move(set);
  }
  // Null until the first Publish.
  std::shared_ptr<const BanSet> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const BanSet> set_;
};

}  // namespace krv
