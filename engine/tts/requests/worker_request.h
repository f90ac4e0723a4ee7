#pragma once
// The synthesis worker's side of a queued speech request: the request run
// (cosy::request::speak_request) reaches the worker's engine slot, the service's
// shared state and events, and the cloud voice client through this adapter. The
// cloud voice keeps one connection per worker; its sentences go first, the local
// engine speaks what the cloud could not.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/tts/cloud_voice/client.h"
#include "engine/tts/requests/speech_request.h"
#include "engine/tts/service/tts_service.h"

namespace kavrel::tts {
struct SynthJob;
namespace voice_out {
struct SpeakWorker;
}
}  // namespace kavrel::tts

namespace kavrel::tts::service {

// What a worker keeps from one request to the next.
struct RequestRunState {
  RequestRunState() = default;
  RequestRunState(const RequestRunState&) = delete;
  RequestRunState& operator=(const RequestRunState&) = delete;
  // Waits for an opening of the cloud voice that still runs.
  ~RequestRunState();

  cloud_voice::CloudVoiceState cloud;  // the worker's cloud voice connection and its rest
  cosy::request::RequestCounters counters;
  std::optional<cosy::request::PreparedAudio> prepared;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  bool degraded_reported = false;

  // The cloud voice is opened ahead on a thread of its own, never on the worker's: the sentences
  // of this computer's voice never wait for it. `cloud` is held by `cloud_m` while it opens and
  // while a sentence uses it; a sentence that finds it opening is spoken here.
  std::mutex cloud_m;
  std::thread opener;
  // Under `opening_m`: an opening runs; it was asked for again meanwhile, and not only nudged.
  std::mutex opening_m;
  bool opening = false;
  bool again = false;
  bool again_asked = false;
};

// Runs one admitted job to its end on the calling thread (the worker's), through the cloud voice
// when it may be tried and the worker's engine slot otherwise. Every ending reaches the job's events.
void run_job(voice_out::SpeakWorker& worker, RequestRunState& state, std::shared_ptr<SynthJob> job,
             cosy::request::AudioSink& sink);

// The worker's request step: a job's audio goes to its synthesis side's host sink
// (SynthHandles::host_audio; without one the job ends unavailable). The worker's run state starts
// with `cloud` (its address and runtime; the defaults read the endpoint set and use the engine's
// global runtime).
std::function<void(voice_out::SpeakWorker&, std::shared_ptr<SynthJob>)> request_runner(
    cloud_voice::CloudVoiceState cloud = {});

// The worker's request step and, on the same run state, the opening of its cloud voice connection
// ahead of the first sentence (cloud_voice::open_ahead; WorkerEnv::open_cloud_voice).
struct RequestSteps {
  std::function<void(voice_out::SpeakWorker&, std::shared_ptr<SynthJob>)> run;
  std::function<void(bool nudge)> open_cloud_voice;
};
RequestSteps request_steps(cloud_voice::CloudVoiceState cloud = {});

// The process's synthesis worker (service::run_worker over its own surroundings) whose queued
// requests run through request_steps(), which also open its cloud voice connection ahead; each run
// of the worker has its own cloud voice connection.
VoiceOutWorker request_worker();

}  // namespace kavrel::tts::service
