#include "core/runtime/runtime.h"

#include "core/runtime/detail/blocking_pool.h"
#include "core/runtime/thread_name.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavrel::runtime {

namespace asio = boost::asio;

namespace {
thread_local const Runtime* tls_worker_of = nullptr;
// The runtime whose blocking job or block_on_here the thread is running (innermost).
thread_local const Runtime* tls_inside_of = nullptr;

class InsideMark {
 public:
  explicit InsideMark(const Runtime* rt) noexcept : previous_(tls_inside_of) { tls_inside_of = rt; }
  InsideMark(const InsideMark&) = delete;
  InsideMark& operator=(const InsideMark&) = delete;
  ~InsideMark() { tls_inside_of = previous_; }

 private:
  const Runtime* previous_;
};

// The calling thread's private I/O contexts for block_on_here, one per nesting level: a context
// must not be run again from inside one of its own handlers.
struct LocalContexts {
  std::vector<std::unique_ptr<asio::io_context>> levels;
  std::size_t depth = 0;
};
thread_local LocalContexts tls_local;
}  // namespace

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

struct Runtime::Impl {
  Impl(const RuntimeOptions& o)
      : name(o.name),
        ctx(std::in_place, static_cast<int>(o.worker_threads)),
        work(asio::make_work_guard(*ctx)),
        blocking(o.blocking_name.empty() ? o.name + "-blk" : o.blocking_name, o.max_blocking_threads,
                 o.blocking_keep_alive) {}

  std::string name;
  // Readers: anyone handing work to the context. Writer: shutdown, which closes it.
  mutable std::shared_mutex gate;
  bool open = true;
  std::optional<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  detail::BlockingPool blocking;
};

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0 || options.max_blocking_threads == 0)
    return std::unexpected(RuntimeError::InvalidOptions);
  std::unique_ptr<Runtime> rt(new Runtime(std::make_unique<Impl>(options)));
  Impl& impl = *rt->impl_;
  try {
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      impl.workers.emplace_back([&impl, self = rt.get()] {
        set_current_thread_name(impl.name);
        tls_worker_of = self;
        for (;;) {
          try {
            impl.ctx->run();
            return;
          } catch (...) {
            // A handler posted straight to the executor threw; tasks never do. Keep serving.
          }
        }
      });
    }
  } catch (const std::system_error&) {
    return std::unexpected(RuntimeError::ThreadStartFailed);  // the destructor stops what started
  }
  return rt;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  {
    std::unique_lock lock(impl_->gate);
    impl_->open = false;
  }
  if (is_worker_thread() || impl_->blocking.runs_this_thread()) {
    // Cannot join the thread we run on (a task worker, or a blocking thread whose job held the
    // last reference): leave everything running rather than tear it down under our own feet.
    for (auto& t : impl_->workers) t.detach();
    (void)impl_.release();
    return;
  }
  impl_->work.reset();
  impl_->ctx->stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  // Destroying the context destroys every task that has not finished; their handles report
  // Aborted and whatever they held (senders, guards) is released, which may wake blocking jobs.
  impl_->ctx.reset();
  impl_->blocking.shutdown();
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx->get_executor(); }

const std::string& Runtime::name() const noexcept { return impl_->name; }

bool Runtime::is_worker_thread() const noexcept { return tls_worker_of == this; }

bool Runtime::in_runtime() const noexcept {
  if (tls_worker_of == this) return true;
  // Nested marks of other runtimes are rare; the innermost one decides.
  return tls_inside_of == this;
}

void Runtime::run_here(asio::awaitable<void> task) {
  LocalContexts& local = tls_local;
  if (local.depth == local.levels.size()) local.levels.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& ctx = *local.levels[local.depth];
  ++local.depth;
  struct DepthGuard {
    LocalContexts& l;
    ~DepthGuard() { --l.depth; }
  } depth_guard{local};
  InsideMark mark(this);

  bool done = false;
  auto work = asio::make_work_guard(ctx);
  if (ctx.stopped()) ctx.restart();
  asio::co_spawn(ctx, std::move(task), [&done](std::exception_ptr) { done = true; });
  while (!done) {
    try {
      ctx.run_one();
    } catch (...) {
      // A handler posted straight to this context threw; the task itself never does.
    }
  }
}

std::size_t Runtime::blocking_thread_count() const { return impl_->blocking.thread_count(); }

// A task refused because the runtime is closing is destroyed after the gate is released; its
// handle then reports Aborted.
void Runtime::launch(asio::awaitable<void> task) {
  std::shared_lock lock(impl_->gate);
  if (!impl_->open) {
    lock.unlock();
    return;
  }
  asio::co_spawn(*impl_->ctx, std::move(task), asio::detached);
}

void Runtime::post(std::move_only_function<void()> job) {
  std::shared_lock lock(impl_->gate);
  if (!impl_->open) {
    lock.unlock();
    return;
  }
  asio::post(*impl_->ctx, std::move(job));
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  std::shared_lock lock(impl_->gate);
  if (!impl_->open) return;
  auto rejected = impl_->blocking.submit([this, job = std::move(job)]() mutable {
    InsideMark mark(this);
    job();
  });
  lock.unlock();
  // `rejected`, if any, is dropped here and reports Aborted.
}

}  // namespace kavrel::runtime
