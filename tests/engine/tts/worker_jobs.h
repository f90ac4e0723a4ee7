#pragma once
#include <memory>
#include <string>

namespace kavrel::tts {
struct SynthJob;
}

namespace kavrel::tts::tts_test {
std::shared_ptr<SynthJob> job_named(std::string id);
std::string id_of(const SynthJob& job);
// Ends the job without an event.
void let_go(SynthJob& job);
}  // namespace kavrel::tts::tts_test
