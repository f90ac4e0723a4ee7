/*
 * Refuses a voice folder that sherpa-onnx could not run before the library is handed any of it,
 * then keeps the created synthesizer for speaking. Loading goes from the token table to the
 * model's metadata and on to the espeak-ng data, whose dictionary is picked by the voice named in
 * that metadata. The metadata is cached for the process, so asking for the installed languages
 * does not open an unchanged model twice. The library sits in one process-wide shared pointer, and
 * a loaded voice holds a reference of its own until its synthesizer is destroyed.
 */
#include "engine/tts/piper/piper_voice.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/sherpa/offline_tts.h"
#include "engine/inference/ort/model_metadata.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::tts::piper {

namespace fs = std::filesystem;

namespace {

// Guards g_runtime alone and is held just for the copy or the swap, not while a voice speaks.
std::mutex g_runtime_lock;
std::shared_ptr<const inference::SherpaRuntime> g_runtime;

std::expected<void, std::string> regular_file(const fs::path& p, const char* what) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::unexpected(p.string() + " is missing (" + what + ")");
  // When file_size fails it returns the largest value, not 0, so ec is tested as well; such a file
  // is reported as empty.
  if (fs::file_size(p, ec) == 0 || ec) return std::unexpected(p.string() + " is empty (" + what + ")");
  return {};
}

std::string base_code(std::string_view tag) {
  // Without a separator find_first_of gives npos and the whole tag is kept. "en-US" and "en_GB"
  // both come out as "en".
  std::string base(tag.substr(0, tag.find_first_of("-_")));
  for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return base;
}

// Piper's phoneme table as sherpa-onnx reads it: "<symbol> <id>" per line (the space written as
// the id alone), with the pad, start and end symbols.
std::expected<void, std::string> check_tokens(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::unexpected("cannot read " + p.string());
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // One word is the space's line, two are a symbol and its id, and the last word must be all
    // digits: "a 14" and "3" pass, "a b" and a blank line are refused. Splitting on whitespace
    // also drops a trailing carriage return.
    if (words.empty() || words.size() > 2 || words.back().find_first_not_of("0123456789") != std::string::npos)
      return std::unexpected(p.string() + " line " + std::to_string(number) + ": not \"<symbol> <id>\"");
    seen.insert(words.size() == 1 ? std::string(" ") : words[0]);
  }
  for (const char* needed : {"_", "^", "$"}) {
    if (!seen.contains(needed))
      return std::unexpected(p.string() + " has no \"" + needed + "\", which a Piper voice needs");
  }
  return {};
}

std::expected<void, std::string> check_espeak(const fs::path& dir, const std::string& voice) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("espeak-ng data folder " + dir.string() + " is missing");
  for (const std::string name : {"phontab", "phondata", "phonindex", "intonations"}) {
    if (auto f = regular_file(dir / name, "espeak-ng data"); !f) return std::unexpected(f.error());
  }
  // The dictionary goes by the base code, not the full voice name: "en-us" needs en_dict.
  if (auto f = regular_file(dir / (base_code(voice) + "_dict"), "the voice language's dictionary"); !f)
    return std::unexpected(f.error());
  return {};
}

std::expected<VoiceInfo, std::string> info_from(const inference::ModelMetadata& meta, const fs::path& model) {
  const inference::MetadataRequirements needs{
      .keys = {"sample_rate", "n_speakers", "language", "comment", "voice"},
      .integer_keys = {"sample_rate", "n_speakers"},
      .min_inputs = 1,
      .min_outputs = 1};
  // Must come before the reads below: at() throws on a missing key and stoul on text that is not a
  // number.
  if (auto checked = inference::check_requirements(meta, needs); !checked)
    return std::unexpected(model.string() + ": " + checked.error());
  if (meta.custom.at("comment").find("piper") == std::string::npos)
    return std::unexpected(model.string() + " is not marked as a Piper voice");
  VoiceInfo info;
  info.espeak_voice = meta.custom.at("voice");
  info.languages = {base_code(info.espeak_voice)};
  info.sample_rate = static_cast<std::uint32_t>(std::stoul(meta.custom.at("sample_rate")));
  return info;
}

}  // namespace

void set_sherpa_runtime(std::shared_ptr<const inference::SherpaRuntime> runtime) {
  std::lock_guard hold(g_runtime_lock);
  g_runtime = std::move(runtime);
}

std::shared_ptr<const inference::SherpaRuntime> sherpa_runtime() {
  std::lock_guard hold(g_runtime_lock);
  // The copy is made under the lock, so a later set_sherpa_runtime cannot free the runtime while
  // the caller uses it.
  return g_runtime;
}

std::int32_t default_threads() {
  // hardware_concurrency may answer 0 when the count is unknown, which becomes 1. One core gives 1
  // / 2 = 0, raised to 1; 4 cores give 2; 16 give 8, cut to 2.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<std::int32_t>(std::clamp(cores / 2, 1U, 2U));
}

bool voice_files_present(const fs::path& folder) {
  std::error_code ec;
  return regular_file(folder / kModelFile, "").has_value() && regular_file(folder / kTokensFile, "").has_value() &&
         fs::is_directory(folder / kEspeakFolder, ec);
}

std::expected<VoiceInfo, std::string> read_voice_info(const fs::path& folder) {
  const fs::path model = folder / kModelFile;
  if (auto f = regular_file(model, "the voice's ONNX model"); !f) return std::unexpected(f.error());
  std::error_code ec;
  // Taken before the model is read: if the file is replaced in between, the entry carries the old
  // time and the next call reads again.
  const auto stamp = fs::last_write_time(model, ec);
  // Reading the metadata opens the model: once per file and version.
  static std::mutex cache_lock;
  static std::map<std::string, std::pair<fs::file_time_type, VoiceInfo>> cache;
  {
    std::lock_guard hold(cache_lock);
    // A model whose time could not be read is neither looked up nor stored, so it is opened on
    // each call.
    if (auto hit = cache.find(model.string()); hit != cache.end() && !ec && hit->second.first == stamp)
      return hit->second.second;
  }
  // Runs outside the lock so that a slow read does not hold up lookups of other models. Two
  // threads may then read the same model at once; the later insert_or_assign simply replaces the
  // entry.
  auto meta = inference::read_model_metadata(model);
  if (!meta) return std::unexpected(meta.error());
  auto info = info_from(*meta, model);
  // Failures are not kept, so a repaired folder is looked at afresh.
  if (info && !ec) {
    std::lock_guard hold(cache_lock);
    cache.insert_or_assign(model.string(), std::pair{stamp, *info});
  }
  return info;
}

std::vector<std::string> installed_languages(const fs::path& folder) {
  if (!voice_files_present(folder)) return {};
  auto info = read_voice_info(folder);
  return info ? info->languages : std::vector<std::string>{};
}

bool PiperVoice::speaks(std::string_view language) const {
  // Regions are ignored on both sides: a voice of "en-us" also accepts "en-GB".
  return std::ranges::find(info_.languages, base_code(language)) != info_.languages.end();
}

std::expected<std::unique_ptr<PiperVoice>, std::string> PiperVoice::load(
    const fs::path& folder, std::shared_ptr<const inference::SherpaRuntime> runtime, std::int32_t threads) {
  // Each function that load, speak and the destructor call is required here, so later calls need
  // no null test.
  if (!runtime || !runtime->tts.create || !runtime->tts.generate || !runtime->tts.destroy ||
      !runtime->tts.destroy_audio || !runtime->tts.sample_rate)
    return std::unexpected(std::string("sherpa-onnx is not loaded: this computer's voice cannot run"));
  const fs::path model = folder / kModelFile;
  const fs::path tokens = folder / kTokensFile;
  const fs::path espeak = folder / kEspeakFolder;
  if (auto f = regular_file(tokens, "the voice's phoneme table"); !f) return std::unexpected(f.error());
  if (auto t = check_tokens(tokens); !t) return std::unexpected(t.error());
  auto info = read_voice_info(folder);
  if (!info) return std::unexpected(info.error());
  if (auto e = check_espeak(espeak, info->espeak_voice); !e) return std::unexpected(e.error());

  // The config is built from raw character pointers, so these strings must stay alive until create
  // has returned.
  const std::string model_s = model.string();
  const std::string tokens_s = tokens.string();
  const std::string espeak_s = espeak.string();
  const inference::sherpa::SherpaOnnxOfflineTtsConfig config =
      kavrel::sherpa::piper_voice_config(model_s.c_str(), tokens_s.c_str(), espeak_s.c_str(), std::max(1, threads));

  auto voice = std::unique_ptr<PiperVoice>(new PiperVoice());
  // Set before create, because the destructor needs the runtime to destroy the synthesizer.
  voice->runtime_ = std::move(runtime);
  voice->info_ = std::move(*info);
  voice->tts_ = voice->runtime_->tts.create(&config);
  if (voice->tts_ == nullptr) return std::unexpected("sherpa-onnx could not create the voice of " + folder.string());
  const auto* tts = static_cast<const inference::sherpa::SherpaOnnxOfflineTts*>(voice->tts_);
  const std::int32_t rate = voice->runtime_->tts.sample_rate(tts);
  // The library's own rate wins over the metadata's; an answer of 0 or less leaves the metadata's
  // value in place.
  if (rate > 0) voice->info_.sample_rate = static_cast<std::uint32_t>(rate);
  log::info("[TTS] this computer's voice: Piper {} ({} Hz, {} threads) from {}", voice->info_.espeak_voice,
            voice->info_.sample_rate, config.model.num_threads, folder.string());
  return voice;
}

PiperVoice::~PiperVoice() {
  // tts_ is null when create failed, and then there is nothing to destroy. The runtime_ member is
  // released after this body, so the library outlives the synthesizer.
  if (tts_ != nullptr && runtime_ && runtime_->tts.destroy)
    runtime_->tts.destroy(static_cast<const inference::sherpa::SherpaOnnxOfflineTts*>(tts_));
}

std::expected<std::vector<float>, std::string> PiperVoice::speak(std::string_view text, std::string_view language) {
  if (!speaks(language))
    return std::unexpected("this computer's voice does not speak '" + std::string(language) + "'");
  // A string_view need not end in a NUL, which the C interface requires.
  const std::string owned(text);
  // One synthesizer serves all callers, so texts are spoken one after another; the lock also
  // covers copying and releasing the result.
  std::lock_guard hold(lock_);
  const auto* tts = static_cast<const inference::sherpa::SherpaOnnxOfflineTts*>(tts_);
  const inference::sherpa::SherpaOnnxGeneratedAudio* audio = runtime_->tts.generate(tts, owned.c_str(), 0, 1.0F);
  if (audio == nullptr) return std::unexpected(std::string("this computer's voice produced nothing"));
  std::vector<float> out;
  // The samples belong to the library until destroy_audio, so they are copied first. A result
  // without samples gives an empty vector, not an error.
  if (audio->samples != nullptr && audio->n > 0) out.assign(audio->samples, audio->samples + audio->n);
  runtime_->tts.destroy_audio(audio);
  return out;
}

}  // namespace kavrel::tts::piper
