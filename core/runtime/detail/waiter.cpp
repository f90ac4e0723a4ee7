#include "core/runtime/detail/waiter.h"

#include "core/runtime/cancellation.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>
#include <utility>

namespace kavrel::runtime::detail {

namespace asio = boost::asio;
using Resume = std::move_only_function<void(WakeReason)>;

class WaiterRegistry;

struct AsyncPart {
  asio::any_io_executor ex;
  Resume resume;
  std::shared_ptr<WaiterRegistry> registry;
  std::unique_ptr<asio::steady_timer> timer;
};

// Hands a wake-up to a coroutine through its executor. If it is destroyed without having run (its
// context shut down first), a Woken wake-up is reported as lost so the primitive can pass on what
// the waiter was given (a mutex, a notification, room in a channel).
struct Delivery {
  Resume resume;
  std::shared_ptr<Waiter> waiter;
  WakeReason reason;

  Delivery(Resume r, std::shared_ptr<Waiter> w, WakeReason why)
      : resume(std::move(r)), waiter(std::move(w)), reason(why) {}
  Delivery(Delivery&& o) noexcept
      : resume(std::exchange(o.resume, nullptr)), waiter(std::move(o.waiter)), reason(o.reason) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (resume && reason == WakeReason::Woken && waiter && waiter->on_lost_) waiter->on_lost_();
  }

  void operator()() {
    Resume r = std::exchange(resume, nullptr);
    waiter.reset();
    r(reason);
  }
};

// The coroutine waiters of one execution context. When the context shuts down, every waiter
// still registered is abandoned: its coroutine is destroyed instead of resumed, so nothing leaks
// and nothing is posted to a context that no longer runs.
class WaiterRegistry {
 public:
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    if (!alive_) return false;
    waiters_.emplace(w.get(), w);
    return true;
  }

  void remove(Waiter* w) {
    std::lock_guard lock(m_);
    waiters_.erase(w);
  }

  void post(const asio::any_io_executor& ex, Delivery d) {
    std::unique_lock lock(m_);
    if (alive_) {
      asio::post(ex, std::move(d));
      return;
    }
    lock.unlock();
    // `d` is dropped here, outside the lock.
  }

  void shutdown() {
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> taken;
    {
      std::lock_guard lock(m_);
      alive_ = false;
      taken.swap(waiters_);
    }
    for (auto& [raw, weak] : taken) {
      auto w = weak.lock();
      if (!w || !w->claim(WakeReason::Abandoned)) continue;
      Resume resume;
      std::unique_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(w->m_);
        w->fired_ = true;
        if (w->async_) {
          resume = std::exchange(w->async_->resume, nullptr);
          timer = std::move(w->async_->timer);
        }
      }
      // Dropping `resume` destroys the suspended coroutine.
    }
  }

 private:
  std::mutex m_;
  bool alive_ = true;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};


namespace {

class WaiterService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<WaiterRegistry>()) {}

  const std::shared_ptr<WaiterRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<WaiterRegistry> registry_;
};

asio::execution_context::id WaiterService::id;

}  // namespace

// The initiation of suspend(): binds the coroutine's completion handler to the waiter.
struct Attach {
  std::shared_ptr<Waiter> w;

  template <class Handler>
  void operator()(Handler&& handler) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    Resume resume([h = std::forward<Handler>(handler)](WakeReason r) mutable { h(r); });
    attach(std::move(ex), std::move(resume));
  }

  void attach(asio::any_io_executor ex, Resume resume) const {
    auto& ctx = asio::query(ex, asio::execution::context);
    std::shared_ptr<WaiterRegistry> registry = asio::use_service<WaiterService>(ctx).registry();

    std::unique_lock lock(w->m_);
    if (w->fired_) {
      WakeReason why = w->reason_;
      lock.unlock();
      registry->post(ex, Delivery(std::move(resume), w, why));
      return;
    }
    if (!registry->add(w)) {
      // The context is shutting down: this coroutine will never run again.
      lock.unlock();
      if (w->claim(WakeReason::Abandoned)) {
        std::lock_guard again(w->m_);
        w->fired_ = true;
      }
      return;  // `resume` is dropped
    }
    w->async_ = std::make_unique<AsyncPart>();
    w->async_->ex = ex;
    w->async_->resume = std::move(resume);
    w->async_->registry = registry;
    if (w->deadline_) {
      w->async_->timer = std::make_unique<asio::steady_timer>(ex, *w->deadline_);
      w->async_->timer->async_wait(
          [weak = w->weak_from_this(), why = w->deadline_reason_](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->try_wake(why);
          });
    }
  }
};

Waiter::Waiter() = default;

Waiter::~Waiter() {
  if (async_ && async_->registry) async_->registry->remove(this);
}

bool Waiter::claim(WakeReason r) noexcept {
  bool expected = false;
  if (!claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  reason_ = r;
  return true;
}

void Waiter::fire() noexcept {
  Resume resume;
  asio::any_io_executor ex;
  std::shared_ptr<WaiterRegistry> registry;
  {
    std::lock_guard lock(m_);
    fired_ = true;
    if (async_ && async_->resume) {
      resume = std::exchange(async_->resume, nullptr);
      ex = async_->ex;
      registry = async_->registry;
    }
    cv_.notify_all();
  }
  if (resume) {
    registry->remove(this);
    registry->post(ex, Delivery(std::move(resume), shared_from_this(), reason_));
  }
}

void Waiter::CancelHook::operator()() noexcept {
  if (auto s = self.lock()) s->try_wake(WakeReason::Cancelled);
}

void Waiter::arm(const CancellationToken* token, std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  deadline_reason_ = WakeReason::TimedOut;
  if (!token) return;
  if (auto td = token->deadline(); td && (!deadline_ || *td < *deadline_)) {
    deadline_ = td;
    deadline_reason_ = WakeReason::Expired;
  }
  cancel_hook_.emplace(token->stop_token(), CancelHook{weak_from_this()});
}

WakeReason Waiter::block() {
  std::unique_lock lock(m_);
  for (;;) {
    if (fired_) return reason_;
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && !fired_) {
      WakeReason why = deadline_reason_;
      lock.unlock();
      if (claim(why)) return why;
      // Someone else claimed it just now; their fire() follows.
      lock.lock();
      deadline_.reset();
    }
  }
}

WaitQueue::~WaitQueue() {
  while (head_) remove(*head_);
}

void WaitQueue::push_back(Waiter& w) noexcept {
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_) tail_->next_ = &w;
  else head_ = &w;
  tail_ = &w;
  w.linked_ = true;
}

void WaitQueue::remove(Waiter& w) noexcept {
  if (!w.linked_) return;
  if (w.prev_) w.prev_->next_ = w.next_;
  else head_ = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  else tail_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.linked_ = false;
}

std::shared_ptr<Waiter> WaitQueue::claim_one(WakeReason r) noexcept {
  while (Waiter* w = head_) {
    remove(*w);
    if (w->claim(r)) return w->shared_from_this();
  }
  return nullptr;
}

void WaitQueue::claim_all(std::vector<std::shared_ptr<Waiter>>& out, WakeReason r) {
  while (Waiter* w = head_) {
    remove(*w);
    if (w->claim(r)) out.push_back(w->shared_from_this());
  }
}

asio::awaitable<WakeReason> suspend(std::shared_ptr<Waiter> w) {
  // g++ 12 may destroy a braced temporary inside a co_await expression twice: keep it named.
  Attach initiation{std::move(w)};
  WakeReason why = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeReason)>(
      std::move(initiation), asio::use_awaitable);
  co_return why;
}

asio::awaitable<WakeReason> sleep_until(Clock::time_point deadline, const CancellationToken* token) {
  auto w = Waiter::make();
  w->arm(token, deadline);
  co_return co_await suspend(w);
}

WakeReason block_until(Clock::time_point deadline, const CancellationToken* token) {
  auto w = Waiter::make();
  w->arm(token, deadline);
  return w->block();
}

}  // namespace kavrel::runtime::detail
