// The session exports: sessions that run the translation pipeline on audio the
// host pushes. A session owns its pipeline, the two capture rings the pushes
// go to, and its gate to the host (the hooks every callback of the session
// passes through); stop and profile changes follow the guarded session rules
// of HostHooks.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/audio/capture_ring.h"
#include "engine/capi/api.h"
#include "engine/capi/args.h"
#include "engine/capi/guards.h"
#include "engine/capi/handle.h"
#include "engine/capi/last_error.h"
#include "engine/capi/runtime.h"
#include "engine/capi/session_start.h"
#include "engine/host/host_hooks.h"
#include "engine/pipeline/host_fed.h"

struct KavrelSdkSession final : kavrel::host::GuardedSession {
  KavrelSdkSession(std::shared_ptr<kavrel::engine::Engine> core, kavrel::host_fed::SessionConfig config,
                   kavrel::host_fed::Started started)
      : GuardedSession(started.gate),
        engine(std::move(core)),
        buffers(std::move(started.buffers)),
        asr_model_id(std::move(started.asr_model_id)),
        mt_model_id(std::move(started.mt_model_id)),
        config_(std::move(config)),
        pipeline_(std::move(started.pipeline)) {}

  // Keeps the engine core alive for as long as the session may reach it.
  const std::shared_ptr<kavrel::engine::Engine> engine;
  const std::shared_ptr<kavrel::audio::StreamBuffers> buffers;
  const std::string asr_model_id;
  const std::string mt_model_id;

 private:
  std::expected<void, std::string> stop_inner() override {
    if (pipeline_stopped_) return {};
    pipeline_stopped_ = true;
    auto stopped = pipeline_->stop();
    if (!stopped) return std::unexpected(stopped.error().text());
    return {};
  }

  void set_profile_inner(std::string_view profile) override {
    config_ = kavrel::host_fed::with_profile(std::move(config_), profile);
    if (!pipeline_stopped_) pipeline_->switch_profile(profile);
  }

  // Under the session's mutex.
  kavrel::host_fed::SessionConfig config_;
  std::unique_ptr<kavrel::host_fed::Pipeline> pipeline_;
  bool pipeline_stopped_ = false;
};

namespace kavrel::capi {

namespace {

constexpr std::string_view kStart = "kavrel_sdk_session_start";

// Stops a session that still runs before it is released. This also runs on the release thread and
// inside host callbacks, where nothing may escape: a stop that throws is logged like one that fails.
void stop_before_release(KavrelSdkSession* session) noexcept {
  try {
    if (!session->is_running()) return;
    auto stopped = host::HostHooks::close_session(*session);
    if (!stopped) log::warn("[FFI] stopping a released session failed: {}", stopped.error());
  } catch (...) {
    try {
      log::warn("[FFI] stopping a released session failed: {}", panic_message(std::current_exception()));
    } catch (...) {
    }
  }
}

// Stops the session when it still runs, closes its gate (waiting for its callbacks on other
// threads) and frees it, whatever the stop did.
void release_session(KavrelSdkSession* session) noexcept {
  stop_before_release(session);
  try {
    session->hooks()->close();
  } catch (...) {
  }
  delete session;
}

}  // namespace

StatusCode session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config, KavrelSdkSession** out) {
  if (auto f = require_ptr(out, "out")) return fail(std::move(*f));
  *out = nullptr;
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  if (auto f = require_ptr(config, "config")) return fail(std::move(*f));
  if (auto f = check_blocking_call(kStart)) return fail(std::move(*f));

  auto native = read_c_str(config->native, "native");
  if (!native) return fail(std::move(native.error()));
  auto mic = read_c_str(config->mic, "mic");
  if (!mic) return fail(std::move(mic.error()));
  auto desktop = read_c_str(config->desktop, "desktop");
  if (!desktop) return fail(std::move(desktop.error()));
  host_fed::SessionConfig settings =
      host_fed::session_config(std::string(*native), std::string(*mic), std::string(*desktop));

  auto profile = read_opt_c_str(config->profile, "profile");
  if (!profile) return fail(std::move(profile.error()));
  if (*profile) {
    if (auto f = check_session_profile(**profile)) return fail(std::move(*f));
    settings = host_fed::with_profile(std::move(settings), **profile);
  }
  auto languages = read_opt_c_str(config->recognition_languages, "recognition_languages");
  if (!languages) return fail(std::move(languages.error()));
  settings.recognition_languages = split_language_list(*languages);
  settings.conversation_mode = config->conversation_mode != 0;
  settings.transcription_only = config->transcription_only != 0;
  auto asr_model = read_opt_c_str(config->asr_model_id, "asr_model_id");
  if (!asr_model) return fail(std::move(asr_model.error()));
  if (*asr_model) settings.asr_model_id = std::string(**asr_model);
  auto mt_model = read_opt_c_str(config->mt_model_id, "mt_model_id");
  if (!mt_model) return fail(std::move(mt_model.error()));
  if (*mt_model) settings.mt_model_id = std::string(**mt_model);

  auto started = block_on_session_start(engine->core->runtime(), host_fed::start(engine->core, settings));
  if (!started) return fail({StatusCode::Engine, started.error().text()});
  const auto& b = started->buffers;
  if (!started->pipeline || !started->gate || !b || !b->mic || !b->desktop) {
    // A starter that hands over less than a whole session: nothing of it may keep running.
    if (started->pipeline) (void)started->pipeline->stop();
    if (started->gate) started->gate->close();
    return fail({StatusCode::Engine, "Pipeline not initialized"});
  }
  *out = new KavrelSdkSession(engine->core, std::move(settings), std::move(*started));
  return ok();
}

StatusCode session_stop(KavrelSdkSession* session) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  if (!session->is_running()) return ok();
  if (auto f = check_host_call("kavrel_sdk_session_stop")) return fail(std::move(*f));
  if (auto stopped = host::HostHooks::close_session(*session); !stopped)
    return fail({StatusCode::Engine, std::move(stopped.error())});
  return ok();
}

void session_destroy(KavrelSdkSession* session) {
  if (!session) {
    clear_last_error();
    return;
  }
  const bool in_host_call = host::host_call_depth() > 0;
  if (!in_host_call && !host::in_any_callback()) {
    release_session(session);
  } else {
    // Inside a callback the calling thread may be the one the session's own teardown waits for:
    // stop what may be stopped here, shut the gate and free the rest on a thread of its own.
    if (!in_host_call) stop_before_release(session);
    session->hooks()->close();
    std::thread([session] {
      runtime::set_current_thread_name("kavrel-sdk-release");
      release_session(session);
    }).detach();
  }
  clear_last_error();
}

bool session_is_running(const KavrelSdkSession* session) { return session && session->is_running(); }

StatusCode session_push(KavrelSdkSession* session, ops::Lane lane, const float* samples, std::size_t count) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  if (count == 0) return ok();
  if (auto f = require_ptr(samples, "samples")) return fail(std::move(*f));
  if (reinterpret_cast<std::uintptr_t>(samples) % alignof(float) != 0)
    return fail({StatusCode::InvalidArgument, "samples is not aligned for float"});
  if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float))
    return fail({StatusCode::InvalidArgument, "len is larger than PTRDIFF_MAX / sizeof(float)"});
  if (!session->is_running()) return fail({StatusCode::Stopped, "session stopped"});

  // Asked again under the ring's lock: a stop clears the flag before the pipeline's final read
  // of the rings, so a push that still sees it set there lands before that read, and one that
  // comes later is refused - an accepted sample is never left behind unread.
  const bool pushed = session->buffers->push_host_block(static_cast<std::uint32_t>(lane), {samples, count},
                                                        [session] { return session->is_running(); });
  if (!pushed) return fail({StatusCode::Stopped, "session stopped"});
  return ok();
}

StatusCode session_set_profile(KavrelSdkSession* session, const char* profile) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  auto text = read_c_str(profile, "profile");
  if (!text) return fail(std::move(text.error()));
  if (auto f = check_session_profile(*text)) return fail(std::move(*f));
  if (auto f = check_host_call("kavrel_sdk_session_set_profile")) return fail(std::move(*f));
  host::HostHooks::set_session_profile(*session, *text);
  return ok();
}

}  // namespace kavrel::capi
