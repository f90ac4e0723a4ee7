/*
 * Runs queued speech jobs on the worker's thread, trying the cloud voice and the local engine
 * slot. request_worker builds a pair of closures over one RequestRunState and hands them to
 * run_worker: one runs a job, the other opens the cloud connection ahead on a separate thread. A
 * job passes through steps.run, which finds its audio sink, to run_job, which wraps it in an
 * adapter and calls speak_request; that run calls back into the adapter for engine, cloud audio,
 * counters and events. The cloud state is shared by both threads and is used only under cloud_m.
 */
#include "engine/tts/requests/worker_request.h"
#include "core/contract/events.h"

#include <cctype>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/local/local_speech.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_residency.h"
#include "engine/tts/service/tts_shared_state.h"
#include "engine/tts/worker/voice_out_speak.h"
#include "engine/tts/worker/voice_out_worker.h"
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts::service {
namespace {

namespace rq = cosy::request;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127. "EN-us" becomes "en-us".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both conversions carry the bare number across, so the two enums must keep the same values: Hot,
// 2 here, becomes whichever Residency is 2. Reordering one enum alone would still compile and
// report wrong states.
rq::Residency residency_of(EngineState state) noexcept { return static_cast<rq::Residency>(state); }
EngineState state_of(rq::Residency residency) noexcept { return static_cast<EngineState>(residency); }

// The request run's view of the worker: its engine slot, the shared state and the job's events.
class WorkerRequestService final : public rq::RequestService {
 public:
  // Keeps references only, so worker, run state and job must outlive the adapter; run_job makes
  // one per job on its stack.
  WorkerRequestService(voice_out::SpeakWorker& worker, RequestRunState& state, SynthJob& job)
      : worker_(worker), state_(state), job_(job) {}

  // EngineUnavailable leaves the switch and shares the final return, which also gives any
  // unexpected value the answer NoEngine.
  rq::EngineAvailability ensure_engine_for(std::string_view language) override {
    switch (ensure_engine(*worker_.shared, language, worker_.engine, worker_.loading)) {
      case EnsureResult::Ready: return rq::EngineAvailability::Ready;
      case EnsureResult::LanguageNotSpeakable: return rq::EngineAvailability::LanguageUnavailable;
      case EnsureResult::EngineUnavailable: break;
    }
    return rq::EngineAvailability::NoEngine;
  }
  // The wrapper around the slot's engine is built on first use and reused for the rest of the job.
  // An empty slot drops it and gives null, so callers must check the pointer.
  rq::LocalVoice* engine() override {
    if (!worker_.engine) {
      voice_.reset();
      return nullptr;
    }
    if (!voice_) voice_.emplace(*worker_.engine, worker_.voices);
    return &*voice_;
  }
  void empty_slot() override {
    // The wrapper was built on the engine, so it goes before the engine does; Unloaded is
    // announced last, once the slot is really empty.
    voice_.reset();
    worker_.engine.reset();
    set_active_engine(rq::Residency::Unloaded);
  }
  rq::Residency residency() override {
    std::lock_guard lock(worker_.shared->engine_state_lock);
    return residency_of(worker_.shared->engine_state);
  }
  void set_active_engine(rq::Residency residency) override {
    // Qualified with tts:: because the plain name would find this member function instead of the
    // free one.
    tts::set_active_engine(*worker_.shared, state_of(residency));
  }
  void set_last_error(std::string text) override { worker_.shared->last_error.set(std::move(text)); }
  void record_process_stats(const cosy::SynthStats& stats) override {
    TtsCounters& counters = worker_.shared->counters;
    // Relaxed order is enough: these are separate running totals, and no other data is published
    // through them.
    counters.synth_clips.fetch_add(1, std::memory_order_relaxed);
    counters.synth_ms_total.fetch_add(stats.synthesis_ms, std::memory_order_relaxed);
    counters.audio_ms_total.fetch_add(stats.audio_ms, std::memory_order_relaxed);
  }

  bool cloud_voice_ready() override {
    // With this computer's voice loaded, an opening under way or one that failed (and holds the
    // nudges back) leaves the sentence to it rather than to a wait for the cloud's. With none,
    // the cloud is the only voice: the sentence waits for the opening and tries it.
    const bool here = worker_.engine.has_value();
    // The opener thread holds cloud_m for the whole opening, so a failed try means the cloud voice
    // is busy. With a local engine the answer is no at once; without one the call blocks until the
    // lock is free.
    std::unique_lock lock(state_.cloud_m, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (here) return false;
      lock.lock();
    }
    const cloud_voice::CloudVoiceState& cloud = state_.cloud;
    // The hold counts only with a local engine loaded and no connection open, and its end is
    // exclusive: held until 100 s, a sentence at 99 s stays local, while one at 100 s goes on to
    // may_try.
    if (here && !cloud.connection && cloud.ahead_held_until && cloud.time &&
        cloud.time->monotonic() < *cloud.ahead_held_until)
      return false;
    return cloud_voice::may_try(cloud);
  }
  std::expected<rq::CloudAudio, rq::CloudFailure> cloud_synthesize(std::string_view piece, std::string_view language,
                                                                   std::string_view voice_name,
                                                                   std::int32_t seed) override {
    const auto cancel = job_.cancel;
    // Held for the whole sentence, so an opening asked for meanwhile waits its turn. The mutex is
    // not recursive: cloud_voice_ready must have released it, as it does on return, before this
    // runs.
    std::lock_guard lock(state_.cloud_m);
    // The language is lowered and an unnamed voice becomes kDefaultPreset before the client sees
    // them. The seed keeps its bits: -1 is passed as 4294967295. The callback stops the sentence
    // on either the job's own flag, when it has one, or the general cancel check.
    auto outcome = cloud_voice::speak_sentence(state_.cloud, piece, ascii_lower(language),
                                               voice_name.empty() ? std::string_view(kDefaultPreset) : voice_name,
                                               static_cast<std::uint32_t>(seed), [cancel] {
                                                 return (cancel && cancel->load()) || cosy::cancel::is_cancelled();
                                               });
    TtsCounters& counters = worker_.shared->counters;
    if (auto* spoken = std::get_if<cloud_voice::Spoken>(&outcome)) {
      counters.cloud_voice.fetch_add(1, std::memory_order_relaxed);
      return rq::CloudAudio{std::move(spoken->samples), spoken->rate};
    }
    if (auto* missed = std::get_if<cloud_voice::NotSpoken>(&outcome)) {
      counters.cloud_voice_misses.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(rq::CloudFailure{std::move(missed->reason)});
    }
    // An outcome that is neither Spoken nor NotSpoken moves neither counter and carries no reason,
    // which lets the caller tell it from a miss that gave one.
    return std::unexpected(rq::CloudFailure{std::nullopt});
  }

  bool preset_installed(const std::filesystem::path& voice) override {
    std::error_code ignored;
    // The path must belong to the presets and be a regular file. The error_code overload turns a
    // failed lookup into false instead of an exception.
    return is_preset_path(worker_.shared->sources, voice) && std::filesystem::is_regular_file(voice, ignored);
  }
  std::filesystem::path preset_recording(std::string_view name) override {
    return voice_presets_dir(worker_.shared->sources, name);
  }
  std::string prepared_key(std::string_view voice_identity, std::string_view language, std::string_view piece,
                           float speed) override {
    // The order changes here: piece goes before language. Both are string views, so a swapped pair
    // would compile and yield wrong keys.
    return text_cache_key(voice_identity, piece, language, speed);
  }

  void emit_synthesizing(const rq::SpeechRequest&) override { job_events::synthesizing(job_); }
  void emit_language_unavailable(const rq::SpeechRequest&) override {
    worker_.shared->counters.language_unavailable.fetch_add(1, std::memory_order_relaxed);
    job_events::language_unavailable(job_);
  }
  void emit_voice_fallback(const rq::SpeechRequest&, std::string_view used, std::string_view reason) override {
    job_events::voice_fallback(job_, used, reason);
  }
  void emit_degraded(const rq::SpeechRequest&, std::string_view reason) override {
    job_events::degraded(job_, reason);
  }
  void report_voice_out_degraded() override {
    // Goes out through the shared state rather than the job's events, as it concerns the voice
    // output as a whole.
    emit_event(*worker_.shared, ::kavrel::events::kVoiceOutDegraded, json::Value{{"reason", "gpu_exhausted"}});
  }
  void finish_request(const rq::SpeechRequest&, rq::TtsOutcome outcome, std::uint64_t audio_ms, std::uint64_t,
                      bool) override {
    // A job is finished once; run_job tests the same flag after the run.
    if (!job_.finished) job_events::finish(job_, outcome, audio_ms);
  }

 private:
  voice_out::SpeakWorker& worker_;
  RequestRunState& state_;
  SynthJob& job_;
  std::optional<SlotVoice> voice_;
};

}  // namespace

// Taking the job by value keeps it alive while the adapter refers to it.
void run_job(voice_out::SpeakWorker& worker, RequestRunState& state, std::shared_ptr<SynthJob> job,
             rq::AudioSink& sink) {
  if (!job) return;
  WorkerRequestService service(worker, state, *job);
  rq::RequestConfig config;
  config.sampling = worker.config.sampling;
  config.cloud_voice = true;
  // The probe is optional and is asked anew for each job; without one, memory counts as not tight.
  config.gpu_memory_tight = worker.loading.probe.gpu_memory_tight && worker.loading.probe.gpu_memory_tight();
  // The slots point into the run state, so what the run stores there is still present for the next
  // job.
  rq::RequestSlots slots{&state.degraded_reported, &state.prepared, &state.last_success};
  rq::speak_request(synth::speech_request(*job), service, state.counters, config, &sink, slots);
  // Backstop: a run that returned without ending the job ends it here as an Error with 0 ms of
  // audio, so listeners still get an ending.
  if (!job->finished) job_events::finish(*job, rq::TtsOutcome::Error, 0);
}

std::function<void(voice_out::SpeakWorker&, std::shared_ptr<SynthJob>)> request_runner(
    cloud_voice::CloudVoiceState cloud) {
  // Only the run closure is kept; its captured pointer keeps the run state alive.
  return request_steps(std::move(cloud)).run;
}

RequestRunState::~RequestRunState() {
  // The opener uses this object through a raw pointer, so it must end before the members go.
  // Destroying a joinable std::thread would also terminate the process.
  if (opener.joinable()) opener.join();
}

RequestSteps request_steps(cloud_voice::CloudVoiceState cloud) {
  auto state = std::make_shared<RequestRunState>();
  state->cloud = std::move(cloud);
  RequestSteps steps;
  // Both are called on the worker's thread. The opening runs on a thread of its own (one at a
  // time), holding the cloud voice's state; the state outlives it, as its end waits for it.
  steps.open_cloud_voice = [state](bool nudge) {
    {
      // Asked while an opening runs (a session's start just after a refusal), the opening goes
      // once more after it ends, as asked if any of those asks was not a nudge.
      std::lock_guard guard(state->opening_m);
      if (state->opening) {
        state->again = true;
        // One real ask outweighs any number of nudges: nudge, ask, nudge leaves this true.
        state->again_asked = state->again_asked || !nudge;
        return;
      }
      state->opening = true;
    }
    // A thread that has finished stays joinable until joined, and assigning over a joinable
    // std::thread terminates the process. The wait is short, since the old thread cleared
    // `opening` as its last step.
    if (state->opener.joinable()) state->opener.join();
    // A raw pointer on purpose: were the thread to own the state, it could drop the last reference
    // itself and the destructor would try to join its own thread.
    RequestRunState* run = state.get();
    state->opener = std::thread([run, nudge] {
      bool as_nudge = nudge;
      for (;;) {
        {
          std::lock_guard lock(run->cloud_m);
          (void)cloud_voice::open_ahead(run->cloud, as_nudge ? cloud_voice::Ahead::nudge : cloud_voice::Ahead::asked);
        }
        std::lock_guard guard(run->opening_m);
        // Testing `again` and clearing `opening` under one lock leaves no gap: a new ask either is
        // seen here or finds `opening` false and starts a thread.
        if (!run->again) {
          run->opening = false;
          return;
        }
        // Must be read before the reset below: only nudges meanwhile give another nudge, one real
        // ask gives an asked opening.
        as_nudge = !run->again_asked;
        run->again = false;
        run->again_asked = false;
      }
    });
  };
  steps.run = [state](voice_out::SpeakWorker& worker, std::shared_ptr<SynthJob> job) {
    if (!job) return;
    // The local shared pointer keeps the sink alive for the whole run, as run_job takes only a
    // reference.
    std::shared_ptr<rq::AudioSink> sink = job->synth ? job->synth->handles().host_audio : nullptr;
    if (!sink) {
      KLOG_INFO("[TTS] request {}: no host to hand the speech to", job->id);
      job_events::finish(*job, rq::TtsOutcome::Unavailable, 0);
      return;
    }
    run_job(worker, *state, std::move(job), *sink);
  };
  return steps;
}

VoiceOutWorker request_worker() {
  return [](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared, TtsCreateOptions options) {
    // One cloud voice connection per run of the worker: it goes when the run ends, on the worker's
    // thread, while the runtime its socket lives on still runs.
    WorkerEnv env;
    // Built inside the lambda, so each run starts with fresh state; built outside, the runs would
    // share one connection.
    RequestSteps steps = request_steps();
    env.run_request = std::move(steps.run);
    env.open_cloud_voice = std::move(steps.open_cloud_voice);
    run_worker(std::move(rx), std::move(shared), std::move(options), std::move(env));
  };
}

}  // namespace kavrel::tts::service
