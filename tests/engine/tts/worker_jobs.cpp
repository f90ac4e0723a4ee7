// Synthesis jobs for the worker loop's tests, made apart from them (see voice_out_unrun.cpp).
#include "tests/engine/tts/worker_jobs.h"

#include "engine/tts/requests/engine_synth.h"

namespace kavrel::tts::tts_test {

std::shared_ptr<SynthJob> job_named(std::string id) {
  auto job = std::make_shared<SynthJob>();
  job->id = std::move(id);
  return job;
}

std::string id_of(const SynthJob& job) { return job.id; }

void let_go(SynthJob& job) { job_events::discard(job); }

}  // namespace kavrel::tts::tts_test
