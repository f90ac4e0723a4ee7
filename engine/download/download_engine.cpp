#include "engine/download/download_engine.h"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/download/download_worker.h"
#include "engine/download/event_handler.h"
#include "engine/download/progress.h"
#include "network/http_client.h"

namespace kavrel::download {

using Kind = DownloadError::Kind;

namespace {

// A counting semaphore for coroutines: waiters are served by priority (lower
// first), then in arrival order. Once closed it hands out no permit: every
// waiter, and every later acquire, is refused.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}

  // True with a permit; false when the semaphore is closed.
  boost::asio::awaitable<bool> acquire(std::uint8_t priority) {
    std::optional<runtime::OneshotReceiver<bool>> wait;
    {
      std::lock_guard lock(m_);
      if (closed_) co_return false;
      if (permits_ > 0) {
        --permits_;
        co_return true;
      }
      auto [tx, rx] = runtime::oneshot<bool>();
      waiters_.emplace(std::pair{priority, next_++}, std::move(tx));
      wait.emplace(std::move(rx));
    }
    auto got = co_await wait->recv();
    co_return got && *got;
  }

  void release() {
    std::lock_guard lock(m_);
    while (!closed_ && !waiters_.empty()) {
      auto tx = std::move(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
      if (tx.send(true)) return;  // handed straight to the first waiter
    }
    ++permits_;
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    for (auto& [order, tx] : waiters_) (void)tx.send(false);
    waiters_.clear();
  }

 private:
  std::mutex m_;
  std::size_t permits_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::map<std::pair<std::uint8_t, std::uint64_t>, runtime::OneshotSender<bool>> waiters_;
};

struct ActiveDownload {
  std::string resource_key;
  DownloadTask task;
  runtime::CancellationToken token;
  UtcTime submitted_at;
};

}  // namespace

struct DownloadEngine::Shared {
  runtime::Runtime* rt = nullptr;
  DownloadConfig config;
  ResumeManager resume{""};
  std::optional<network::Client> client;
  std::shared_ptr<DownloadEventHandler> handler;
  mutable std::mutex m;  // active and running; never held across a wait
  std::map<std::string, ActiveDownload> active;
  bool running = false;
  runtime::CancellationToken engine_token;
  Semaphore semaphore{1};
  explicit Shared(std::size_t permits) : semaphore(permits) {}
};

std::uint64_t retry_delay_ms(const DownloadConfig& config, const DownloadError& error, std::uint32_t attempts,
                             double jitter) {
  const double base = static_cast<double>(error.backoff_base_ms(config.initial_backoff_ms));
  const double grown = std::pow(config.backoff_multiplier, static_cast<double>(attempts)) * base;
  const std::uint64_t truncated =
      grown >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(grown);
  const std::uint64_t capped = std::min(truncated, config.max_backoff_ms);
  const auto extra = static_cast<std::uint64_t>(jitter * static_cast<double>(capped) / 4.0);
  return capped + extra;
}

namespace {

double draw_jitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

boost::asio::awaitable<std::expected<DownloadResult, DownloadError>> retry_loop(
    DownloadEngine::Shared& s, DownloadWorker& worker, DownloadTask task, const runtime::CancellationToken& token) {
  const std::string key = task.resource_key;
  std::uint32_t attempts = 0;
  std::uint32_t resets = 0;
  for (;;) {
    if (token.is_cancelled()) {
      auto told = s.handler->on_cancelled(key);
      co_await std::move(told);
      co_return std::unexpected(DownloadError::of(Kind::CancelledError, key));
    }
    auto measure_before = worker.partial_size(key);
    const std::uint64_t before = co_await std::move(measure_before);
    auto attempt_run = worker.download(task, s.handler);
    auto attempt = co_await std::move(attempt_run);
    if (attempt) co_return std::move(*attempt);
    DownloadError error = std::move(attempt.error());
    auto measure_after = worker.partial_size(key);
    const std::uint64_t after = co_await std::move(measure_after);
    bool counted = true;
    if (error.progress_resets_attempts() && after > before && resets < 200) {
      ++resets;
      attempts = 0;
      counted = false;
    }
    const bool give_up = !error.retryable() || (counted && attempts >= s.config.max_retries);
    if (give_up) {
      const std::string text = error.text();
      auto told = s.handler->on_failed(key, text, attempts);
      co_await std::move(told);
      if (attempts >= s.config.max_retries && error.retryable())
        co_return std::unexpected(DownloadError::max_retries(key, text));
      co_return std::unexpected(std::move(error));
    }
    if (error.wants_url_refresh()) {
      auto asked = s.handler->on_url_refresh_needed(key);
      auto fresh = co_await std::move(asked);
      if (fresh) {
        task.download_url = fresh->download_url;
        task.url_expires_at = fresh->url_expires_at;
        task.url_type = fresh->url_type;
      } else {
        KLOG_ERROR("[kavrel_sdk::downloader::engine] Failed to refresh URL for {}: {}", key, fresh.error().text());
      }
    }
    const std::uint64_t delay = retry_delay_ms(s.config, error, attempts, draw_jitter());
    KLOG_WARN("[kavrel_sdk::downloader::worker] Download {} failed (attempt {}), retrying in {}ms: {}", key,
              attempts + 1, delay, error.text());
    auto pause = runtime::sleep(std::chrono::milliseconds(delay), token);
    auto waited = co_await std::move(pause);
    if (!waited && waited.error() == runtime::WaitError::Cancelled) {
      auto told = s.handler->on_cancelled(key);
      co_await std::move(told);
      co_return std::unexpected(DownloadError::of(Kind::CancelledError, key));
    }
    if (counted) ++attempts;
  }
}

boost::asio::awaitable<void> run_download(std::shared_ptr<DownloadEngine::Shared> s, DownloadTask task,
                                          runtime::CancellationToken token) {
  const std::string key = task.resource_key;
  auto acquire = s->semaphore.acquire(task.priority);
  if (!co_await std::move(acquire)) {
    // The engine has gone: a download still waiting for a slot never reaches its owner.
    KLOG_ERROR("Failed to acquire semaphore for {}", key);
    std::lock_guard lock(s->m);
    s->active.erase(key);
    co_return;
  }
  struct PermitBack {
    DownloadEngine::Shared& s;
    ~PermitBack() { s.semaphore.release(); }
  } permit{*s};
  std::expected<DownloadResult, DownloadError> outcome = std::unexpected(DownloadError::of(Kind::InternalError, ""));
  {
    DownloadWorker worker(*s->rt, *s->client, s->config, token);
    auto loop = retry_loop(*s, worker, std::move(task), token);
    auto ran = co_await std::move(loop);
    outcome = std::move(ran);
  }
  {
    std::lock_guard lock(s->m);
    s->active.erase(key);
  }
  if (!outcome)
    KLOG_ERROR("[kavrel_sdk::downloader::engine] Download failed for {}: {}", key, outcome.error().text());
}

}  // namespace

std::expected<std::unique_ptr<DownloadEngine>, DownloadError> DownloadEngine::create(
    runtime::Runtime& rt, DownloadConfig config, std::shared_ptr<DownloadEventHandler> handler) {
  return create(rt, std::move(config), std::move(handler), network::client_builder());
}

std::expected<std::unique_ptr<DownloadEngine>, DownloadError> DownloadEngine::create(
    runtime::Runtime& rt, DownloadConfig config, std::shared_ptr<DownloadEventHandler> handler,
    const network::ClientBuilder& builder) {
  if (auto ok = validate(config); !ok)
    return std::unexpected(DownloadError::of(Kind::ConfigError, ok.error().field + " " + ok.error().rule));
  network::ClientBuilder b = builder;
  b.connect_timeout(std::chrono::milliseconds(config.connect_timeout_ms)).redirect_policy(&download_redirect_policy);
  auto client = b.build();
  if (!client) {
    client = builder.build();
    if (!client) return std::unexpected(DownloadError::of(Kind::InternalError, "Failed to create HTTP client"));
  }
  auto s = std::make_shared<Shared>(config.max_concurrent);
  s->rt = &rt;
  s->resume = ResumeManager(config.downloads_dir);
  s->config = std::move(config);
  s->client = std::move(*client);
  s->handler = std::move(handler);
  return std::unique_ptr<DownloadEngine>(new DownloadEngine(std::move(s)));
}

DownloadEngine::~DownloadEngine() {
  shared_->engine_token.cancel();
  shared_->semaphore.close();
}

boost::asio::awaitable<std::expected<void, DownloadError>> DownloadEngine::start() {
  {
    std::lock_guard lock(shared_->m);
    if (shared_->running) co_return std::expected<void, DownloadError>{};
  }
  auto make_dir = [resume = shared_->resume] { return resume.ensure_dir(); };
  auto making = runtime::run_blocking(*shared_->rt, std::move(make_dir));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(DownloadError::of(Kind::InternalError, made.error().message));
  if (!*made) co_return std::unexpected(std::move(made->error()));
  {
    std::lock_guard lock(shared_->m);
    if (shared_->running) co_return std::expected<void, DownloadError>{};
    shared_->running = true;
  }
  KLOG_INFO("[kavrel_sdk::downloader::engine] Download engine started (max_concurrent: {}, downloads_dir: {})",
            shared_->config.max_concurrent, shared_->config.downloads_dir.string());
  co_return std::expected<void, DownloadError>{};
}

boost::asio::awaitable<std::expected<void, DownloadError>> DownloadEngine::submit(DownloadTask task) {
  const std::string key = task.resource_key;
  runtime::CancellationToken token;
  {
    std::lock_guard lock(shared_->m);
    if (!shared_->running) co_return std::unexpected(DownloadError::engine_not_started());
    if (shared_->active.contains(key)) co_return std::unexpected(DownloadError::of(Kind::AlreadyDownloading, key));
    // The download's own token, cancelled with the engine's as well.
    token = shared_->engine_token.child();
    shared_->active.emplace(key, ActiveDownload{key, task, token, utc_now()});
  }
  shared_->rt->spawn(run_download(shared_, std::move(task), token)).detach();
  KLOG_INFO("[kavrel_sdk::downloader::engine] Download submitted: {}", key);
  co_return std::expected<void, DownloadError>{};
}

boost::asio::awaitable<std::expected<void, DownloadError>> DownloadEngine::cancel(std::string resource_key) {
  {
    std::lock_guard lock(shared_->m);
    auto it = shared_->active.find(resource_key);
    if (it == shared_->active.end())
      co_return std::unexpected(DownloadError::of(Kind::NotFoundError, "No active download for " + resource_key));
    it->second.token.cancel();
  }
  KLOG_INFO("[kavrel_sdk::downloader::engine] Download cancelled: {}", resource_key);
  co_return std::expected<void, DownloadError>{};
}

boost::asio::awaitable<std::expected<StaleSweep, DownloadError>> DownloadEngine::cleanup_stale_partials(
    std::optional<std::uint32_t> max_age_days) {
  auto sweep = [resume = shared_->resume, max_age_days, days = shared_->config.stale_partial_days] {
    return resume.cleanup_stale(max_age_days, days);
  };
  auto sweeping = runtime::run_blocking(*shared_->rt, std::move(sweep));
  auto swept = co_await std::move(sweeping);
  if (!swept) co_return std::unexpected(DownloadError::of(Kind::InternalError, swept.error().message));
  if (!*swept) co_return std::unexpected(std::move(swept->error()));
  if ((*swept)->count > 0)
    KLOG_INFO("[kavrel_sdk::downloader::engine] Cleaned {} stale partial files, freed {}", (*swept)->count,
              format_bytes((*swept)->bytes));
  co_return std::move(**swept);
}

bool DownloadEngine::is_active(const std::string& resource_key) const {
  std::lock_guard lock(shared_->m);
  return shared_->active.contains(resource_key);
}

std::size_t DownloadEngine::active_count() const {
  std::lock_guard lock(shared_->m);
  return shared_->active.size();
}

}  // namespace kavrel::download
