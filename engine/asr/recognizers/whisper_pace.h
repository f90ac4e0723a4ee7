#pragma once
// How fast this processor runs a Whisper model, measured once per processor and model: the fixed
// decode of whisper::Decoder::timed_fixed_decode over a short line's window and tokens, on the
// threads the model's lanes decode on here. The figure is kept by models::pace_store and read by
// the choice of the model a language gets (models::whisper_default, models::whisper_model_for).

#include <cstddef>
#include <expected>
#include <string>

#include "engine/models/model_locations.h"
#include "engine/models/whisper_default.h"

namespace kavrel::asr::whisper_pace {

// A short line: the fitted window's floor of 10 s, and the tokens of a sentence of about four
// seconds.
inline constexpr std::size_t kFixedFrames = 1000;
inline constexpr std::size_t kFixedTokens = 24;

// Opens the model in `files` on `threads` and times its fixed decode: once to warm it, then
// three times; the middle one.
std::expected<double, std::string> measure(const models::WhisperEntryFiles& files, int threads);

// Whether an installed `model` is worth measuring on `computer`: a larger model than every
// language's plain default may serve (a row of kWhisperAfforded names it), its own decode is not
// known here, and no smaller model foretells that it misses a line's times (a model that one
// foretells waits for that one's figure), so that a model this computer cannot run is never
// loaded to learn it.
bool worth_measuring(const models::WhisperModel& model, const models::Computer& computer);

// Measures `model`, whose files are `files`, on a thread of its own unless it is being measured,
// failed to be in this process, or a test build's played computer names it; keeps the figure
// (models::pace_store::record) and logs it with its verdict. Returns at once.
void measure_soon(const models::WhisperModel& model, const models::WhisperEntryFiles& files);

}  // namespace kavrel::asr::whisper_pace
