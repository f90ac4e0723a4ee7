#include "engine/tts/setup/setup_run.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::tts::setup {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Clears the running flag however the run ends.
struct RunningGuard {
  SetupCell& state;
  ~RunningGuard() { state.running.store(false); }
};

struct Computed {
  unsigned mask = 0;
  std::optional<driver::PackageCheck> check;
};

unsigned missing_mask(const SetupRunHost& host) {
  unsigned mask = 0;
  if (!host.missing_model_files().empty()) mask |= kModelMissing;
  if (!host.runtime_present()) mask |= kRuntimeMissing;
  return mask;
}

// What is missing, read off the runtime's threads; everything when it cannot be told.
awaitable<unsigned> missing_now(std::shared_ptr<SetupRunHost> host, runtime::Runtime& rt) {
  auto reading = rt.spawn_blocking([host] { return missing_mask(*host); });
  auto read = co_await reading.async_join();
  if (read) co_return *read;
  KLOG_WARN("[TTS] setup: could not tell which files are missing: {}", read.error().message);
  co_return kModelMissing | kRuntimeMissing;
}

bool step_is(SetupCell& state, StepId id, StepState want) {
  std::lock_guard hold(state.lock);
  for (const auto& s : state.record.steps)
    if (s.id == id) return s.state == want;
  return false;
}

// The driver step after the install's outcome; true when the driver counts as declined.
bool apply_outcome(SetupCell& state, const driver::DriverInstallOutcome& outcome) {
  return std::visit(
      [&](const auto& o) -> bool {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, driver::Installed> || std::is_same_v<O, driver::AlreadyInstalled>) {
          set_step(state, StepId::Driver, StepState::Done);
          return false;
        } else if constexpr (std::is_same_v<O, driver::Uninstalled>) {
          set_step(state, StepId::Driver, StepState::Skipped, "uninstalled");
          return false;
        } else if constexpr (std::is_same_v<O, driver::Refused>) {
          set_step(state, StepId::Driver, StepState::Skipped, std::string(driver::status_name(o.status)));
          return false;
        } else if constexpr (std::is_same_v<O, driver::Cancelled>) {
          set_step(state, StepId::Driver, StepState::Failed, "cancelled");
          return true;
        } else if constexpr (std::is_same_v<O, driver::HelperMissing>) {
          set_step(state, StepId::Driver, StepState::Failed, "helper_missing");
          return true;
        } else {
          const std::string raw = fmt::format("exit {}: {}", o.code, o.detail);
          update_step(state, StepId::Driver, [&](SetupStep& s) {
            s.state = StepState::Failed;
            s.detail = "failed";
            s.raw = raw;
          });
          return true;
        }
      },
      outcome);
}

// The engine step; the run's error when it failed.
awaitable<std::optional<std::string>> warm_engine(SetupCell& state, SetupRunHost& host, const SetupEmit& emit,
                                                  const SetupTiming& timing) {
  set_step(state, StepId::Engine, StepState::Active);
  publish(state, emit);
  if (!host.voice_out_enabled()) {
    set_step(state, StepId::Engine, StepState::Skipped, "disabled");
    co_return std::nullopt;
  }
  host.prewarm();
  const auto deadline = Clock::now() + timing.engine_deadline;
  for (;;) {
    auto pause = runtime::sleep(timing.engine_poll);
    co_await std::move(pause);
    if (!host.voice_out_enabled()) {
      set_step(state, StepId::Engine, StepState::Skipped, "disabled");
      co_return std::nullopt;
    }
    const auto status = host.engine_readiness();
    if (status.engine == "ready") {
      set_step(state, StepId::Engine, StepState::Done);
      co_return std::nullopt;
    }
    if (status.engine == "failed") {
      std::string raw = status.last_error.value_or("voice engine failed to load");
      fail_step(state, StepId::Engine, "engine_failed", raw);
      co_return raw;
    }
    if (Clock::now() >= deadline) {
      std::string raw = "voice engine did not become ready in time";
      fail_step(state, StepId::Engine, "timeout", raw);
      co_return raw;
    }
  }
}

// The pending downloads, runtime first; the first failure ends them (its raw text).
awaitable<std::optional<std::string>> fetch_missing(SetupCell& state, std::shared_ptr<SetupRunHost> host,
                                                    runtime::Runtime& rt, const std::string& model_resource,
                                                    const SetupEmit& emit, const SetupTiming& timing) {
  const struct {
    StepId id;
    std::string_view resource;
  } downloads[] = {{StepId::Runtime, kRuntimeResource}, {StepId::Models, model_resource}};
  for (const auto& d : downloads) {
    if (!step_is(state, d.id, StepState::Pending)) continue;
    set_step(state, d.id, StepState::Active);
    publish(state, emit);
    const std::string id(d.resource);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watcher = rt.spawn(watch_download(state, host, d.id, id, stop, timing.progress_poll));
    std::expected<fs::path, resources::AcquireError> got =
        std::unexpected(resources::AcquireError::not_initialized());
    if (const auto store = host->resources()) {
      resources::AcquireRequest request;
      request.id = id;
      request.stall_timeout = timing.stall_timeout;
      request.queue_wait_cap = timing.queue_wait_cap;
      if (d.id == StepId::Runtime)
        request.ready = [host](const fs::path& path) { return host->runtime_complete(path); };
      else
        request.ready = [host](const fs::path&) { return model_complete(*host); };
      auto acquiring = store->acquire(std::move(request));
      got = co_await std::move(acquiring);
    }
    stop->store(true);
    (void)co_await watcher.async_join();
    if (got) {
      update_step(state, d.id, [](SetupStep& s) {
        s.state = StepState::Done;
        if (s.total_bytes != 0) s.done_bytes = s.total_bytes;
        s.detail.reset();
        s.speed_bps = 0;
      });
      publish(state, emit);
      continue;
    }
    std::string raw = id + ": " + got.error().fmt();
    fail_step(state, d.id, std::string(failure_kind(got.error())), raw);
    publish(state, emit);
    KLOG_WARN("[TTS] setup: {} failed: {}", id, raw);
    co_return raw;
  }
  co_return std::nullopt;
}

}  // namespace

bool model_complete(const SetupRunHost& host) { return host.missing_model_files().empty(); }

std::string_view failure_kind(const resources::AcquireError& error) {
  using K = resources::AcquireError::Kind;
  switch (error.kind) {
    case K::ManifestNotAvailable:
    case K::NotFoundInManifest: return "not_published";
    case K::Timeout: return "timeout";
    case K::DownloadFailed: return "download_failed";
    case K::Incomplete: return "incomplete";
    default: return "download_failed";
  }
}

awaitable<void> watch_download(SetupCell& state, std::shared_ptr<SetupRunHost> host, StepId id,
                               std::string resource_id, std::shared_ptr<std::atomic<bool>> stop,
                               std::chrono::milliseconds poll) {
  using K = resources::ResourceState::Kind;
  const auto store = host->resources();
  const SetupEmit emit = [host](std::string_view name, const json::Value& payload) { host->emit(name, payload); };
  while (store && !stop->load()) {
    auto asking = store->is_ready(resource_id);
    const auto current = co_await std::move(asking);
    if (stop->load()) break;
    bool changed = false;
    if (current && current->kind == K::Downloading) {
      update_step(state, id, [&](SetupStep& s) {
        if (s.state != StepState::Active) return;
        const auto total = current->total_bytes != 0 ? current->total_bytes : s.total_bytes;
        changed = s.done_bytes != current->downloaded_bytes || s.total_bytes != total ||
                  s.speed_bps != current->speed_bps || s.detail.has_value();
        s.done_bytes = current->downloaded_bytes;
        s.total_bytes = total;
        s.speed_bps = current->speed_bps;
        s.detail.reset();
      });
    } else if (current && current->kind == K::Verifying) {
      update_step(state, id, [&](SetupStep& s) {
        if (s.state != StepState::Active) return;
        changed = s.done_bytes != s.total_bytes || s.speed_bps != 0 || s.detail != "verifying";
        s.done_bytes = s.total_bytes;
        s.speed_bps = 0;
        s.detail = "verifying";
      });
    }
    if (changed) publish(state, emit);
    auto pause = runtime::sleep(poll);
    co_await std::move(pause);
  }
}

awaitable<void> run(SetupCell& state, std::shared_ptr<SetupRunHost> host, runtime::Runtime& rt, bool retry,
                    SetupTiming timing) {
  RunningGuard clear{state};
  const SetupEmit emit = [host](std::string_view name, const json::Value& payload) { host->emit(name, payload); };

  // 1. An automatic start after a failed run only says how to run it again.
  if (!retry) {
    const bool attempted = state.auto_attempted.exchange(true);
    if (attempted && snapshot(state).phase == Phase::Failed) {
      KLOG_INFO("[TTS] setup not re-run automatically after a failure; Retry re-runs it");
      publish(state, emit);
      co_return;
    }
  } else {
    state.auto_attempted.store(true);
  }

  // 2. What is missing and what the driver package allows, off the runtime's threads.
  const bool declined = state.driver_declined.load();
  // (g++ 12 destroys a temporary inside a co_await expression twice: the task is named first.)
  auto computing = rt.spawn_blocking([host] {
    Computed out;
    out.mask = missing_mask(*host);
    try {
      out.check = host->check_driver();
    } catch (const std::exception& e) {
      KLOG_WARN("[TTS] setup: driver package check failed: {}", e.what());
    }
    return out;
  });
  auto computed = co_await computing.async_join();
  if (!computed) {
    KLOG_WARN("[TTS] setup: could not tell which files are missing: {}", computed.error().message);
    computed = Computed{kModelMissing | kRuntimeMissing, std::nullopt};
  }
  const auto check = computed->check.value_or(driver::PackageCheck{});
  auto steps = initial_steps(computed->mask, check.already_installed, static_cast<std::uint8_t>(check.status),
                             driver::status_name(check.status), declined);

  // 3. The run begins with fresh steps.
  {
    std::lock_guard hold(state.lock);
    state.record.steps = steps;
    state.record.error.reset();
    state.record.phase = Phase::Running;
    state.last_failed = false;
  }
  publish(state, emit);
  KLOG_INFO("[TTS] setup started: {}", debug_steps(steps));

  // 4. The driver install runs beside the downloads.
  std::optional<runtime::JoinHandle<driver::DriverInstallOutcome>> install;
  if (step_is(state, StepId::Driver, StepState::Pending)) {
    set_step(state, StepId::Driver, StepState::Active);
    publish(state, emit);
    install.emplace(rt.spawn_blocking([host] { return host->install_driver(); }));
  }

  // 5. The downloads, runtime first; the first failure ends them. Then the driver's outcome and
  // the engine's warm-up, and the files looked at once more: gone since the run looked (the data
  // folder deleted meanwhile), they are fetched in a second round, and still missing after it,
  // the run fails on their step. Ready is said only when nothing is missing.
  std::optional<std::string> error;
  const std::string model_resource = host->model_resource();
  bool blocked = false;
  for (int round = 0; round < 2; ++round) {
    auto fetching = fetch_missing(state, host, rt, model_resource, emit, timing);
    error = co_await std::move(fetching);
    blocked = error.has_value();

    // The driver's outcome (the first round only); a failed install does not fail the run.
    if (install) {
      auto joined = co_await install->async_join();
      const driver::DriverInstallOutcome outcome =
          joined ? std::move(*joined) : driver::DriverInstallOutcome{driver::Failed{-1, "install thread panicked"}};
      KLOG_INFO("[TTS] setup: driver outcome {}", driver::debug_form(outcome));
      if (apply_outcome(state, outcome)) state.driver_declined.store(true);
      publish(state, emit);
      install.reset();
    }
    if (blocked) break;
    error = co_await warm_engine(state, *host, emit, timing);
    if (error) break;

    auto looking = missing_now(host, rt);
    const unsigned still = co_await std::move(looking);
    if (still == 0) break;
    const std::string which = still & kRuntimeMissing ? std::string(kRuntimeResource) : model_resource;
    if (round == 1) {
      std::string raw = "still missing after the set-up: " + which;
      fail_step(state, still & kRuntimeMissing ? StepId::Runtime : StepId::Models, "incomplete", raw);
      KLOG_WARN("[TTS] setup: {}", raw);
      error = std::move(raw);
      break;
    }
    KLOG_INFO("[TTS] setup: {} missing since the set-up looked; fetching it again", which);
    for (const auto& [id, bit] :
         {std::pair{StepId::Runtime, kRuntimeMissing}, std::pair{StepId::Models, kModelMissing}}) {
      if (!(still & bit)) continue;
      update_step(state, id, [bit](SetupStep& s) {
        s.state = StepState::Pending;
        if (s.total_bytes == 0) s.total_bytes = bit == kRuntimeMissing ? kRuntimeBytes : kModelBytes;
        s.done_bytes = 0;
        s.speed_bps = 0;
        s.detail.reset();
        s.raw.reset();
      });
    }
    set_step(state, StepId::Engine, StepState::Pending);
    publish(state, emit);
  }
  if (blocked) set_step(state, StepId::Engine, StepState::Skipped, "blocked");

  // 6. The run's end.
  Phase phase = error ? Phase::Failed : Phase::Ready;
  {
    std::lock_guard hold(state.lock);
    state.record.phase = phase;
    state.record.error = error;
    state.last_failed = phase == Phase::Failed;
  }
  const auto last = publish(state, emit);
  KLOG_INFO("[TTS] setup finished: {} overall={}%", phase_title(phase), last.overall);
}

}  // namespace kavrel::tts::setup
