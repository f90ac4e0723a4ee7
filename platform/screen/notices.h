#pragma once
// The subscribers of a host's display changes: both hosts hand their notices
// out through one of these. A subscription dropped outside a notice returns
// once no notice runs any more; one dropped by its own callback returns at once.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/screen/screen.h"

namespace kavrel::platform::screen {

class Notices : public std::enable_shared_from_this<Notices> {
 public:
  // A subscription that lasts as long as the returned object.
  std::unique_ptr<Subscription> add(ChangeCallback callback);
  // Calls every live subscriber, one notice at a time.
  void deliver(const DisplayChange& change);

 private:
  struct Entry {
    ChangeCallback callback;
    bool alive = true;
  };
  class Held;
  void remove(const std::shared_ptr<Entry>& entry);

  std::mutex m_;
  std::mutex deliver_m_;
  std::atomic<std::thread::id> delivering_{};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace kavrel::platform::screen
