#pragma once
// The one wait mechanism under every primitive of core/runtime.
//
// A Waiter stands for one suspended coroutine or one blocked thread. A primitive queues it in a
// WaitQueue under its own mutex; whoever ends the wait first (the primitive, a cancellation token,
// a deadline, or the shutdown of the coroutine's execution context) claims it, and only the claimer
// delivers. Claiming happens under the primitive's lock when ownership matters (mutex hand-over);
// delivering (fire) always happens after that lock is released, because delivering may run or
// destroy a coroutine.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kavrel::runtime {
class CancellationToken;
}

namespace kavrel::runtime::detail {

using Clock = std::chrono::steady_clock;

enum class WakeReason : std::uint8_t {
  Woken,      // the primitive has something for this waiter
  Cancelled,  // the token was cancelled
  Expired,    // the token's deadline passed
  TimedOut,   // the wait's own deadline passed
  Abandoned,  // the coroutine's execution context shut down; it will never resume
};

struct AsyncPart;
class WaitQueue;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  static std::shared_ptr<Waiter> make() { return std::make_shared<Waiter>(); }

  // Exactly one claim succeeds; the claimer must call fire() afterwards.
  bool claim(WakeReason r) noexcept;
  // Delivers the claimed reason: wakes the blocked thread or schedules the coroutine.
  // Never call it while holding a primitive's lock.
  void fire() noexcept;
  bool try_wake(WakeReason r) noexcept {
    if (!claim(r)) return false;
    fire();
    return true;
  }

  // What may end the wait early: `token` (cancellation, and its deadline if any) and `deadline`.
  // Call once, before waiting. A token that is already cancelled claims the waiter at once.
  void arm(const CancellationToken* token, std::optional<Clock::time_point> deadline);

  // Called if a Woken delivery to a coroutine is dropped because the coroutine's context shut
  // down before it ran; primitives use it to hand what the waiter was given to someone else.
  void set_on_lost(std::move_only_function<void()> f) { on_lost_ = std::move(f); }

  // Blocks the calling thread until the waiter fires, or its deadline passes.
  WakeReason block();

 private:
  friend class WaitQueue;
  friend struct AsyncPart;
  friend struct Attach;
  friend class WaiterRegistry;
  friend struct Delivery;

  struct CancelHook {
    std::weak_ptr<Waiter> self;
    void operator()() noexcept;
  };

  std::atomic<bool> claimed_{false};
  WakeReason reason_ = WakeReason::Woken;

  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;

  std::optional<Clock::time_point> deadline_;
  WakeReason deadline_reason_ = WakeReason::TimedOut;

  std::unique_ptr<AsyncPart> async_;  // set while a coroutine waits
  std::move_only_function<void()> on_lost_;

  // WaitQueue links, guarded by the owning primitive's mutex.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;

  // Last member: unregisters from the token before anything else is torn down.
  std::optional<std::stop_callback<CancelHook>> cancel_hook_;
};

// FIFO of waiters. Not synchronised: the owning primitive guards it with its mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(Waiter& w) noexcept;
  void remove(Waiter& w) noexcept;  // no-op when not queued

  // Unlinks waiters from the front until one can be claimed with `r`; that one is returned
  // (fire it after unlocking). Waiters already claimed elsewhere are dropped from the queue.
  std::shared_ptr<Waiter> claim_one(WakeReason r = WakeReason::Woken) noexcept;
  // Claims and unlinks every waiter; fire them after unlocking.
  void claim_all(std::vector<std::shared_ptr<Waiter>>& out, WakeReason r = WakeReason::Woken);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

inline void fire_all(std::vector<std::shared_ptr<Waiter>>& ws) noexcept {
  for (auto& w : ws) w->fire();
  ws.clear();
}

// Keeps a waiter queued while its owner waits and unlinks it on every way out, including the
// destruction of a coroutine frame that never resumed. Declare it after the Waiter's shared_ptr.
class QueueSlot {
 public:
  QueueSlot(std::mutex& m, WaitQueue& q, Waiter& w) noexcept : m_(m), q_(q), w_(w) {}
  QueueSlot(const QueueSlot&) = delete;
  QueueSlot& operator=(const QueueSlot&) = delete;
  ~QueueSlot() {
    std::lock_guard lock(m_);
    q_.remove(w_);
  }

 private:
  std::mutex& m_;
  WaitQueue& q_;
  Waiter& w_;
};

// Suspends the calling coroutine until `w` fires. `w` must be armed already.
boost::asio::awaitable<WakeReason> suspend(std::shared_ptr<Waiter> w);

// Waits until `deadline`, or until `token` (may be null) is cancelled or expires.
// Returns TimedOut when the deadline was reached.
boost::asio::awaitable<WakeReason> sleep_until(Clock::time_point deadline,
                                               const CancellationToken* token);
WakeReason block_until(Clock::time_point deadline, const CancellationToken* token);

// Cancelled and Abandoned read as cancellation; both deadlines read as a time-out.
inline bool is_cancel(WakeReason r) noexcept {
  return r == WakeReason::Cancelled || r == WakeReason::Abandoned;
}

// now + d, saturating: a wait too long to represent has no deadline at all.
inline std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> d) {
  if (!d) return std::nullopt;
  auto now = Clock::now();
  if (*d <= Clock::duration::zero()) return now;
  if (*d >= Clock::time_point::max() - now) return std::nullopt;
  return now + *d;
}

}  // namespace kavrel::runtime::detail
