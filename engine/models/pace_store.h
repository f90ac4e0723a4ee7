#pragma once
// What this processor measured of each Whisper model: the seconds of its fixed decode (the work of
// a short line's final, asr::whisper_pace), kept in the data folder's "whisper_pace.json" for the
// processor (its name and the instruction sets its 8-bit products use) and the count of cores the
// engine may run on, which fixes the model's threads. A processor or a count of cores the file
// has not seen measures again; the file holds every one it has seen.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/models/model_families.h"

namespace kavrel::models::pace_store {

// The file in `data_dir` the measurements are kept in.
std::filesystem::path file_in(const std::filesystem::path& data_dir);

// This processor as the file names it: the first "model name" of /proc/cpuinfo, then the
// instruction sets of 8-bit products it has ("avx512_vnni", "avx_vnni", "avx512bw", "avx2"),
// then "x" and the cores the engine may run on ("AMD EPYC 9B14 [avx512_vnni avx2] x8").
std::string processor_key(unsigned cores);

// The file this process reads and writes from now on (read at once; a file that cannot be read
// counts as empty, and the next record writes it anew). Called by whoever knows the data folder
// (the recognizer catalogue); until then nothing is known and nothing is kept.
void use_file(const std::filesystem::path& file);

// The seconds measured for `model` on this processor with `cores`; none where none were.
std::optional<float> measured(const WhisperModel& model, unsigned cores);

// Keeps `seconds` for `model` on this processor with `cores` and writes the file; false (logged)
// where it could not be written (the figure still counts in this process).
bool record(const WhisperModel& model, unsigned cores, double seconds);

// Forgets every figure this process holds (tests).
void forget_all();

}  // namespace kavrel::models::pace_store
