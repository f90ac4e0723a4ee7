// The stages between a sound server's sink and the recognizer, one after another, over a list of
// WAV files: what each stage makes of the audio the recognizer would have heard alone.
//
//   road_stages LIST OUT_FOLDER [--sink-rate R]
//
// LIST is as whisper_files reads it (render_set.py's references.tsv). For every file, each stage
// takes the audio of the stage before it and writes OUT_FOLDER/<stage>/<file> (16 kHz mono
// 16-bit), with OUT_FOLDER/<stage>/references.tsv listing them as LIST lists the originals, so that
// whisper_files and whisper_session_files decode each stage as they decode the originals:
//
//   sink      the file played into a sink of R Hz (default 48,000): resampled up with the
//             capture's windowed-sinc resampler, both channels the same
//   capture   the desktop capture's callback on the sink's monitor: stereo to mono, down to
//             16 kHz and its DC filter, exactly as the engine's desktop capture runs it (the
//             audio lags the file by the resamplers' delay)
//   gain      the stream's gain stage on the capture's audio in the router's 32 ms chunks, with
//             its noise floor from the energy filter, after 0.5 s of the same silence the session
//             benchmark puts before a file
//   levelled  a final's preparation of the whole gained utterance without the pre-emphasis: the
//             DC offset, the gate on near-silent frames, the level, the fade at its end and the pad
//             of silence after it
//   prepared  the same with the profile's pre-emphasis, as the "mic" profile prepares a final
//
// The onset's pre-roll and the segment boundaries are the accumulator's: whisper_session_files on
// the capture stage's list hears them (bench/whisper/road_stages.py runs every stage and scores
// them). Not a test: the words each stage leaves the recognizer are what it measures.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/asr/whisper_engine.h"
#include "engine/asr/engine/stream_pipeline.h"
#include "engine/asr/stream/pipeline_profile.h"
#include "engine/asr/text/audio_preprocess.h"
#include "engine/asr/vad/energy_filter.h"
#include "engine/audio/capture/desktop_capture.h"
#include "engine/audio/capture/sinc_resampler.h"
#include "engine/audio/capture_ring.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kChunk = 512;  // the audio router's chunk
constexpr std::size_t kLead = 8000;  // the silence before a file in the session benchmark

void write_wav(const fs::path& path, std::span<const float> samples) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVE", 4);
  out.write("fmt ", 4), u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
  out.write("data", 4), u32(bytes);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0F, 32767.0F / 32768.0F) * 32768.0F));
    u16(static_cast<std::uint16_t>(v));
  }
}

// Mono audio from one rate to another with the capture's windowed-sinc resampler; the filter's
// delay is flushed with silence, so the end comes out too.
std::vector<float> resample(std::span<const float> mono, std::uint32_t from, std::uint32_t to) {
  const std::size_t in_chunk = from / 100;
  auto resampler = audio::capture::SincResampler::create(from, to, 1, in_chunk);
  std::vector<float> padded(mono.begin(), mono.end());
  padded.resize((padded.size() + 2 * audio::capture::SincResampler::kSincLen) / in_chunk * in_chunk + 2 * in_chunk,
                0.0F);
  std::vector<float> out(resampler->max_output_frames()), all;
  for (std::size_t at = 0; at < padded.size(); at += in_chunk) {
    const std::size_t n = resampler->process(padded.data() + at, out.data());
    all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return all;
}

// The file at the sink's rate, interleaved stereo.
std::vector<float> to_sink(std::span<const float> mono, std::uint32_t sink_rate) {
  std::vector<float> stereo;
  for (float s : resample(mono, kRate, sink_rate)) stereo.insert(stereo.end(), {s, s});
  return stereo;
}

// The desktop capture's callback on the monitor's blocks of 10 ms, the ring's samples back.
std::vector<float> capture(std::span<const float> stereo, std::uint32_t sink_rate) {
  auto ring = audio::CaptureRing::create();
  auto running = std::make_shared<std::atomic<bool>>(true);
  audio::capture::DesktopAudioOutput output(ring, running);
  const std::size_t block = sink_rate / 100;
  for (std::size_t frame = 0; frame * 2 < stereo.size(); frame += block) {
    const std::size_t n = std::min(block, stereo.size() / 2 - frame);
    output.on_block(platform::audio::InputBlock{stereo.data() + frame * 2, n, 2, platform::audio::SampleFormat::F32, 0});
  }
  auto held = ring->lock();
  return held.read_from(0, held.total()).samples;
}

// The gain stage in the router's chunks after the session benchmark's lead of silence; the lead
// is left out of what it returns.
std::vector<float> gain(std::span<const float> audio, const asr::stream::PipelineProfile& profile) {
  asr::EnergyFilter energy(asr::EnergyFilterSettings{profile.energy_history_len, profile.energy_min_threshold,
                                                               profile.energy_noise_multiplier, profile.energy_adaptive});
  asr::engine::GainControl control(profile);
  std::vector<float> all(kLead, 0.0F);
  all.insert(all.end(), audio.begin(), audio.end());
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    const std::span<float> chunk(all.data() + at, std::min(kChunk, all.size() - at));
    (void)energy.is_speech(chunk);
    control.apply(chunk, energy.noise_floor());
  }
  all.erase(all.begin(), all.begin() + kLead);
  return all;
}

// A final's preparation, as the stream pipeline prepares the utterance it takes out.
std::vector<float> prepared(std::span<const float> audio, const asr::stream::PipelineProfile& profile,
                            bool pre_emphasis) {
  asr::processing::AudioPreprocessSettings prep = asr::engine::utterance_preparation(profile);
  prep.apply_pre_emphasis = pre_emphasis && profile.apply_pre_emphasis;
  std::vector<float> out = asr::processing::preprocess_audio(audio, prep);
  const std::size_t fade = std::min<std::size_t>(out.size(), std::size_t{profile.final_fade_ms} * kRate / 1000);
  for (std::size_t k = 0; k < fade; ++k) out[out.size() - fade + k] *= 1.0F - static_cast<float>(k) / fade;
  out.resize(out.size() + std::size_t{profile.final_pad_ms} * kRate / 1000, 0.0F);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string_view{argv[3]} == "--sink-rate")) {
    std::fprintf(stderr, "usage: road_stages LIST OUT_FOLDER [--sink-rate R]\n");
    return 2;
  }
  const fs::path list = argv[1], out = argv[2];
  const std::uint32_t sink_rate = argc == 5 ? static_cast<std::uint32_t>(std::stoul(argv[4])) : 48'000;
  auto items = bench_whisper::read_list(list);
  if (!items) {
    std::fprintf(stderr, "%s\n", items.error().c_str());
    return 1;
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && !line.starts_with('#')) lines.push_back(line);
    }
  }
  const auto profile = asr::stream::PipelineProfile::mic();
  const char* stages[] = {"sink", "capture", "gain", "levelled", "prepared"};
  for (const char* stage : stages) {
    fs::create_directories(out / stage);
    std::ofstream tsv(out / stage / "references.tsv");
    for (const auto& line : lines) tsv << line << '\n';
  }
  for (const auto& item : *items) {
    const std::vector<float> stereo = to_sink(item.samples, sink_rate);
    std::vector<float> sink_mono(stereo.size() / 2);
    for (std::size_t k = 0; k < sink_mono.size(); ++k) sink_mono[k] = stereo[2 * k];
    // The sink's audio brought back to 16 kHz by the windowed-sinc resampler: whether the way up
    // alone changes anything.
    const std::vector<float> sink16 = resample(sink_mono, sink_rate, kRate);
    const std::vector<float> captured = capture(stereo, sink_rate);
    const std::vector<float> gained = gain(captured, profile);
    const std::vector<float> levelled = prepared(gained, profile, false);
    const std::vector<float> ready = prepared(gained, profile, true);
    write_wav(out / "sink" / item.file, sink16);
    write_wav(out / "capture" / item.file, captured);
    write_wav(out / "gain" / item.file, gained);
    write_wav(out / "levelled" / item.file, levelled);
    write_wav(out / "prepared" / item.file, ready);
  }
  std::printf("%zu files through %zu stages in %s\n", items->size(), std::size(stages), out.c_str());
  return 0;
}
