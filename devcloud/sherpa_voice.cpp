/*
 * Loads a Piper voice through sherpa-onnx's C API, opened at run time, and turns text into 16-bit
 * samples at a rate the caller picks. Voice::load() first checks the model, token table, metadata
 * and espeak-ng data itself, so that a bad folder gives a readable error before the library sees
 * it; then it opens the library, compares its version, binds its functions and creates the
 * synthesizer. Voice::speak() generates one text at a time under a lock, passes the floats through
 * resample() and converts them. Failures come back as error strings, library exceptions included.
 */
#include "devcloud/sherpa_voice.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "core/sherpa/offline_tts.h"

namespace kavrel::devcloud::sherpa_voice {

namespace {

namespace fs = std::filesystem;

// ---- sherpa-onnx's offline TTS, declared in core ----

using TtsConfig = sherpa::SherpaOnnxOfflineTtsConfig;
using GeneratedAudio = sherpa::SherpaOnnxGeneratedAudio;

extern "C" {
using VersionFn = const char* (*)();
}  // extern "C"

// ---- checks of the folder, before the library sees it ----

std::expected<void, std::string> regular_file(const fs::path& p, const char* what) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::unexpected(p.string() + " is missing (" + what + ")");
  if (!fs::is_regular_file(st)) return std::unexpected(p.string() + " is not a file (" + what + ")");
  // file_size reports failure through ec and returns a huge value rather than 0, so both have to
  // be tested.
  if (fs::file_size(p, ec) == 0 || ec) return std::unexpected(p.string() + " is empty (" + what + ")");
  return {};
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, giving 1.
std::size_t utf8_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// tokens.txt as sherpa-onnx reads it: "<symbol> <id>" per line, the space written as
// the id alone; one code point per symbol, none twice; Piper's pad, start and end present.
std::expected<void, std::string> check_tokens(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::unexpected("cannot read " + p.string());
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    auto bad = [&](const std::string& why) {
      return std::unexpected(p.string() + " line " + std::to_string(number) + ": " + why);
    };
    if (words.empty() || words.size() > 2) return bad("not \"<symbol> <id>\"");
    // Reading by whitespace swallows a space symbol, so its line yields a single word, the id; the
    // symbol is put back here to go through the same length and duplicate checks as the others.
    const std::string symbol = words.size() == 1 ? " " : words[0];
    const std::string& id = words.back();
    int value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // The number has to use up the whole word: "12x" parses as 12 but stops before the x and is
    // refused, as are "-1" and a value too large for an int.
    if (ec != std::errc{} || end != id.data() + id.size() || value < 0) return bad("the id is not a whole number");
    if (utf8_points(symbol) != 1) return bad("the symbol is not one character");
    if (!seen.insert(symbol).second) return bad("the symbol is listed twice");
  }
  for (const char* needed : {"_", "^", "$"}) {
    if (!seen.contains(needed))
      return std::unexpected(p.string() + " has no \"" + std::string(needed) + "\", which a Piper voice needs");
  }
  return {};
}

// The metadata_props of an ONNX file (ModelProto field 14), read by walking the
// top-level protobuf fields and seeking past the others (the graph among them).
std::expected<std::map<std::string, std::string>, std::string> onnx_metadata(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string());
  const auto size = static_cast<std::uint64_t>(fs::file_size(p));
  const auto not_onnx = std::unexpected(p.string() + " is not an ONNX model");
  // Reads a protobuf varint, seven bits per byte with the lowest group first and the top bit
  // meaning that more follow: AC 02 gives 44 + (2 << 7) = 300. The end of the stream, or a tenth
  // byte that still asks for more, gives nullopt.
  auto varint = [&](std::istream& s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = s.get();
      if (c == EOF) return std::nullopt;
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if ((c & 0x80) == 0) return v;
    }
    return std::nullopt;
  };
  std::map<std::string, std::string> out;
  while (static_cast<std::uint64_t>(in.tellg()) < size) {
    const auto key = varint(in);
    if (!key) return not_onnx;
    // A field's key packs its number above a three-bit wire type. Field 14 with wire type 2 has
    // the key 14 * 8 + 2 = 114, the single byte 0x72.
    const auto field = *key >> 3;
    const auto wire = *key & 7;
    if (wire == 0) {
      if (!varint(in)) return not_onnx;
      continue;
    }
    // Wire types 1 and 5 are fixed-width values of 8 and 4 bytes with no length in front.
    if (wire == 1 || wire == 5) {
      in.seekg(wire == 1 ? 8 : 4, std::ios::cur);
      continue;
    }
    // What remains valid is the length-delimited type 2. Anything else ends the walk, since
    // without a known size the next key cannot be found.
    if (wire != 2) return not_onnx;
    const auto length = varint(in);
    const auto at = static_cast<std::uint64_t>(in.tellg());
    if (!length || at + *length > size) return not_onnx;
    // Seeking past the payload keeps the weights out of memory, however large the model is.
    if (field != 14) {
      in.seekg(static_cast<std::streamoff>(*length), std::ios::cur);
      continue;
    }
    std::string entry(*length, '\0');
    in.read(entry.data(), static_cast<std::streamsize>(entry.size()));
    std::istringstream e(entry);
    std::string names[3];
    // An entry is itself a small message: field 1 is the property's name, field 2 its value. Each
    // length is checked against the entry's size before a string of that length is allocated.
    while (e.peek() != EOF) {
      const auto k = varint(e);
      const auto n = k ? varint(e) : std::nullopt;
      if (!k || !n || (*k & 7) != 2 || *n > entry.size()) return not_onnx;
      std::string value(*n, '\0');
      e.read(value.data(), static_cast<std::streamsize>(value.size()));
      // The bound keeps the index inside names[]; fields with higher numbers have been read and
      // are dropped.
      if ((*k >> 3) <= 2) names[*k >> 3] = std::move(value);
    }
    // When a name occurs twice, the later value wins.
    out[names[1]] = names[2];
  }
  return out;
}

// Requires the properties that mark a converted Piper voice. `voice` is written only after every
// check has passed, so on an error the caller's string is unchanged.
std::expected<void, std::string> check_metadata(const fs::path& p, std::string* voice) {
  auto meta = onnx_metadata(p);
  if (!meta) return std::unexpected(meta.error());
  const auto how = std::string(" (convert the Piper voice with scripts/model_convert/piper_sherpa.py)");
  for (const char* key : {"sample_rate", "n_speakers", "language", "comment", "voice"}) {
    if (!meta->contains(key) || meta->at(key).empty())
      return std::unexpected(p.string() + " has no \"" + key + "\" in its metadata" + how);
  }
  if (meta->at("comment").find("piper") == std::string::npos)
    return std::unexpected(p.string() + " is not marked as a Piper voice (comment \"" + meta->at("comment") + "\")" + how);
  // The numbers are only validated here; the rate used later is the one the library reports after
  // loading.
  for (const char* key : {"sample_rate", "n_speakers"}) {
    const std::string& v = meta->at(key);
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n <= 0)
      return std::unexpected(p.string() + ": metadata \"" + key + "\" is \"" + v + "\", not a positive number");
  }
  *voice = meta->at("voice");
  return {};
}

// The espeak-ng files that initialising it and the voice's language need.
std::expected<void, std::string> check_espeak(const fs::path& dir, const std::string& voice) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected("espeak-ng data folder " + dir.string() + " is missing (Debian: apt-get install espeak-ng-data)");
  // The dictionary is named after the part before the first hyphen: "en-us" needs "en_dict".
  // Without a hyphen, find() gives npos and substr() keeps the whole name.
  const std::string language = voice.substr(0, voice.find('-'));
  const std::array<std::string, 5> names = {"phontab", "phondata", "phonindex", "intonations", language + "_dict"};
  for (const std::string& name : names) {
    if (auto f = regular_file(dir / name, "espeak-ng data"); !f) return std::unexpected(f.error());
  }
  return {};
}

// ---- resampling ----

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

// Blackman window over |x| <= half.
double window(double x, double half) {
  if (std::abs(x) >= half) return 0.0;
  // Maps x from [-half, half] to t in [0, 1]. The middle, t = 0.5, gives 0.42 + 0.5 + 0.08 = 1,
  // and the weight falls to 0 at both edges.
  const double t = (x + half) / (2.0 * half);
  return 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * t) + 0.08 * std::cos(4.0 * std::numbers::pi * t);
}

}  // namespace

// Converts the rate with a windowed-sinc low-pass filter evaluated at each output position. Empty
// input or a zero rate gives an empty result, and equal rates give a plain copy, so the result
// never refers to the caller's buffer.
std::vector<float> resample(std::span<const float> in, std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0 || in.empty()) return {};
  if (from == to) return {in.begin(), in.end()};
  // Output sample n sits at input position n * from / to; with g = gcd, that is
  // (n * down) / up input samples, one of `up` fractional phases.
  const std::uint64_t g = std::gcd(from, to);
  // From 22050 to 16000 Hz, g is 50, up is 320 and down is 441: each output sample advances
  // 441/320 input samples.
  const std::uint64_t up = to / g;
  const std::uint64_t down = from / g;
  // The cut-off, in cycles per input sample: just below the lower Nyquist frequency.
  const double cutoff = 0.5 * std::min(1.0, static_cast<double>(to) / from) * 0.95;
  constexpr int kZeros = 16;  // sinc zero crossings on each side
  // A lower cut-off widens the sinc, so the reach grows to keep its 16 crossings: at 22050 to
  // 16000 the cut-off is about 0.345 and half is 24, or 49 taps.
  const int half = static_cast<int>(std::ceil(kZeros / (2.0 * cutoff)));
  // The window is one sample wider than half because the phase adds up to almost 1 to the
  // distance; with half alone the outermost taps could be cut to zero. The factor 2 * cutoff keeps
  // the level of the signal about the same.
  auto tap = [&](double x) { return 2.0 * cutoff * sinc(2.0 * cutoff * x) * window(x, half + 1.0); };

  // Rounds up, so that a final fraction of a sample still gets an output: 22050 samples at 320/441
  // give exactly 16000, and 22051 give 16001.
  const std::uint64_t count = (static_cast<std::uint64_t>(in.size()) * up + down - 1) / down;
  std::vector<float> out(count);
  // One table of taps per phase when there are few phases; computed per sample otherwise.
  const bool tabled = up <= 1024;
  std::vector<double> table;
  const int width = 2 * half + 1;
  if (tabled) {
    // Rows are phases and columns are k from -half to half, shifted by half to start at 0. The
    // loop below must index it the same way.
    table.resize(up * static_cast<std::size_t>(width));
    for (std::uint64_t p = 0; p < up; ++p)
      for (int k = -half; k <= half; ++k)
        table[p * width + static_cast<std::size_t>(k + half)] = tap(static_cast<double>(p) / up - k);
  }
  const auto length = static_cast<std::int64_t>(in.size());
  for (std::uint64_t n = 0; n < count; ++n) {
    // Splits the position n * down / up into a whole input sample and a remainder. With 441/320, n
    // = 1 sits at 1.378: base 1, phase 121.
    const auto base = static_cast<std::int64_t>(n * down / up);
    const std::uint64_t phase = n * down % up;
    double acc = 0.0;
    for (int k = -half; k <= half; ++k) {
      const std::int64_t i = base + k;
      // Positions before the start or past the end count as silence, so samples near the edges are
      // computed from fewer taps.
      if (i < 0 || i >= length) continue;
      const double w = tabled ? table[phase * width + static_cast<std::size_t>(k + half)]
                              : tap(static_cast<double>(phase) / up - k);
      acc += w * in[static_cast<std::size_t>(i)];
    }
    out[n] = static_cast<float>(acc);
  }
  return out;
}

fs::path default_library() { return KAVREL_DEVCLOUD_SHERPA_LIBRARY; }

// Adds the dlopen handle to the table of library functions that load() fills and the other methods
// call through.
struct Voice::Api : sherpa::OfflineTtsApi {
  void* handle = nullptr;
};

// The checks run in order of need: files must exist before they are parsed, and the metadata
// supplies the voice name that the espeak-ng check looks up. On any failure the caller gets a
// message and no Voice.
std::expected<std::shared_ptr<Voice>, std::string> Voice::load(const VoiceModelOptions& options) {
  const fs::path& dir = options.model_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("voice model folder " + dir.string() + " is missing");
  if (options.threads == 0 || options.threads > 16) return std::unexpected("voice model threads must be 1 to 16");
  const fs::path model = dir / "model.onnx";
  const fs::path tokens = dir / "tokens.txt";
  if (auto f = regular_file(model, "the voice's ONNX model"); !f) return std::unexpected(f.error());
  if (auto f = regular_file(tokens, "the voice's phoneme table"); !f) return std::unexpected(f.error());
  if (auto t = check_tokens(tokens); !t) return std::unexpected(t.error());
  std::string espeak_voice;
  if (auto m = check_metadata(model, &espeak_voice); !m) return std::unexpected(m.error());
  if (auto e = check_espeak(options.espeak_data, espeak_voice); !e) return std::unexpected(e.error());

  const fs::path library = options.sherpa_library.empty() ? default_library() : options.sherpa_library;
  if (auto f = regular_file(library, "sherpa-onnx's C API; scripts/bootstrap unpacks it"); !f)
    return std::unexpected(f.error());
  // Never closed: the library brings ONNX Runtime in, which must not be unloaded.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected("cannot open " + library.string() + ": " + (why != nullptr ? why : "unknown error"));
  }
  // Looks up one symbol, stores it with the slot's own function type and reports whether it was
  // found. bind_offline_tts() uses it too, for the rest of the functions.
  auto bind = [&]<class Fn>(Fn& slot, const char* name) -> bool {
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return slot != nullptr;
  };
  auto voice = std::shared_ptr<Voice>(new Voice());
  voice->api_ = std::make_unique<Api>();
  Api& api = *voice->api_;
  api.handle = handle;
  VersionFn version_fn = nullptr;
  if (!bind(version_fn, "SherpaOnnxGetVersionStr"))
    return std::unexpected(library.string() + " is not sherpa-onnx's C API (no SherpaOnnxGetVersionStr)");
  const char* version_text = version_fn();
  const std::string version = version_text != nullptr ? version_text : "";
  // Compared before any struct crosses the boundary: the C API reads configs by member offset, so
  // a library with another layout would misread them. Only an exact match passes.
  if (version != kLayoutVersion)
    return std::unexpected(library.string() + " is sherpa-onnx " + (version.empty() ? "(unknown)" : version) +
                           "; the stand-in's structs are declared for " + std::string(kLayoutVersion));
  if (const char* missing = sherpa::bind_offline_tts(api, bind); missing != nullptr)
    return std::unexpected(library.string() + " lacks " + missing);

  // The config is built from raw pointers into these strings, so they are kept as locals that
  // outlive the create() call.
  const std::string model_s = model.string();
  const std::string tokens_s = tokens.string();
  const std::string espeak_s = options.espeak_data.string();
  TtsConfig config = sherpa::piper_voice_config(model_s.c_str(), tokens_s.c_str(), espeak_s.c_str(),
                                                 static_cast<std::int32_t>(options.threads));
  // The library's defaults for the members that carry no model.
  config.model.matcha.noise_scale = 0.667F;
  config.model.matcha.length_scale = 1.0F;
  config.model.kokoro.length_scale = 1.0F;
  config.model.kitten.length_scale = 1.0F;
  config.model.zipvoice.feat_scale = 0.1F;
  config.model.zipvoice.t_shift = 0.5F;
  config.model.zipvoice.target_rms = 0.1F;
  config.model.zipvoice.guidance_scale = 1.0F;
  config.model.pocket.voice_embedding_cache_capacity = 50;

  try {
    voice->tts_ = api.create(&config);
  } catch (const std::exception& e) {
    return std::unexpected("sherpa-onnx cannot load " + model_s + ": " + e.what());
  } catch (...) {
    return std::unexpected("sherpa-onnx cannot load " + model_s);
  }
  // A null result is a refusal without an exception. The destructor tests for it, so giving up
  // here does not call destroy() on nothing.
  if (voice->tts_ == nullptr) return std::unexpected("sherpa-onnx refused the voice in " + dir.string());
  const std::int32_t rate = api.sample_rate(voice->tts_);
  if (rate <= 0) return std::unexpected("sherpa-onnx reports a sample rate of " + std::to_string(rate));
  voice->model_rate_ = static_cast<std::uint32_t>(rate);
  voice->description_ = dir.string() + " (sherpa-onnx " + version + ", " + std::to_string(rate) + " Hz, " +
                        std::to_string(options.threads) + (options.threads == 1 ? " thread)" : " threads)");
  return voice;
}

Voice::~Voice() {
  // The function pointer still works at this point because the library is never closed.
  if (tts_ != nullptr && api_) api_->destroy(tts_);
}

std::expected<Spoken, std::string> Voice::speak(const std::string& text, std::uint32_t rate) {
  // Calls on one voice take turns. The clock starts once the lock is held, so `synth` leaves out
  // the time spent waiting for another text, and it is read before resampling.
  std::lock_guard lock(m_);
  const auto started = std::chrono::steady_clock::now();
  const GeneratedAudio* audio = nullptr;
  try {
    // Speaker 0 at normal speed.
    audio = api_->generate(tts_, text.c_str(), 0, 1.0F);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("synthesis failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("synthesis failed"));
  }
  if (audio == nullptr) return std::unexpected(std::string("synthesis failed"));
  Spoken out;
  out.synth = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::vector<float> samples;
  // Audio without samples is not an error: the result is then empty. If the audio carries no
  // usable rate, the one read at load time stands in.
  if (audio->samples != nullptr && audio->n > 0)
    samples = resample(std::span(audio->samples, static_cast<std::size_t>(audio->n)),
                       static_cast<std::uint32_t>(audio->sample_rate > 0 ? audio->sample_rate : static_cast<std::int32_t>(model_rate_)),
                       rate);
  // The library owns the audio, and this is its only release. It can go now because resample()
  // returned samples of its own.
  api_->destroy_audio(audio);
  out.samples.reserve(samples.size());
  // The filter can overshoot full scale, and clamping first keeps the cast within 16 bits: 1.2
  // becomes 32767, -1.0 becomes -32767 and 0.5 rounds to 16384.
  for (float s : samples)
    out.samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0F, 1.0F) * 32767.0F)));
  return out;
}

}  // namespace kavrel::devcloud::sherpa_voice
