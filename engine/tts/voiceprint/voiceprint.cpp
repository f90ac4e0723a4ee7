/*
 * Turns a voice recording into the conditioning that synthesis uses and keeps the result in a
 * small binary cache file. enroll drives the work: cache_path picks the cache file and read_file
 * supplies it when it is fresh; otherwise the recording is decoded, the models are opened if
 * needed, conditioning runs them and write_file stores the outcome. The caller owns the optional
 * sessions, which enroll fills on demand and empties after a successful run. Failures come back as
 * std::expected values, but a cache file that cannot be written only causes a warning.
 */
#include "engine/tts/voiceprint/voiceprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/fs/atomic_write.h"
#include "core/log/log.h"
#include "engine/models/roles.h"
#include "engine/tts/voiceprint/voice_recording.h"

namespace kavrel::tts::cosy {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kMagic[8] = {'K', 'C', 'O', 'S', 'Y', 'V', 'P', '1'};
// 8 bytes of magic and three 4-byte counts, which puts the first value at offset 20.
constexpr std::size_t kHeaderBytes = 20;

std::uint64_t whole_ms_since(Clock::time_point from) {
  const auto elapsed = Clock::now() - from;
  // A negative span is answered with 0, because the cast to an unsigned type would turn it into a
  // huge number.
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The first 8 bytes of the SHA-256 of `text`, as 16 lowercase hex digits.
std::string short_digest(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // A failed digest sets len to 0, and the loop below then writes "00" for each missing byte, so
  // the text has 16 digits either way.
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) len = 0;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", i < len ? md[i] : 0);
  return out;
}

// "<size>:<modification time in ns since the Unix epoch>" of a file; both 0
// when its metadata cannot be read, the time 0 before the epoch.
std::string size_and_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0:0";
  // Nanoseconds let two saves within one second give different texts. A file of 1000 bytes
  // modified 2 s after the epoch gives "1000:2000000000".
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_size), ns < 0 ? 0 : ns);
}

// Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller must know that at + 3 lies inside b, as nothing is checked here. Each byte is widened
// to 32 unsigned bits before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int.
std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
template <typename T>
void put_values(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  static_assert(sizeof(T) == 4);
  for (const T v : values) {
    std::uint32_t bits;
    // memcpy carries the bit pattern over without converting the value, which lets floats and
    // integers share one path.
    std::memcpy(&bits, &v, 4);
    put_u32(out, bits);
  }
}
// Reads `count` values starting at byte `at`. All 4 x count bytes must exist, which read_file
// ensures with its size check.
template <typename T>
std::vector<T> get_values(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t count) {
  std::vector<T> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits = get_u32(b, at + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

VoiceLocations VoiceLocations::of(const platform::PathEnv& env) {
  const storage::StorageDirs dirs = storage::storage_dirs(env);
  VoiceLocations where;
  where.cache_dir = dirs.voice_cache_dir;
  const fs::path mine = dirs.voice_dir / "my_voice.wav";
  const fs::path older = dirs.legacy_voice_dir / "my_voice.wav";
  // The voice folder wins over the legacy one. When neither holds the file, the path in the voice
  // folder is used all the same, so learned_voice may name a file that does not exist yet.
  std::error_code ec;
  where.learned_voice = fs::exists(mine, ec) ? mine : fs::exists(older, ec) ? older : mine;
  where.preset_dirs = {dirs.legacy_voice_dir / "presets", dirs.voice_dir / "presets"};
  return where;
}

fs::path VoiceLocations::preset_recording(std::string_view name) const {
  std::string kept;
  // Other characters are dropped, dots and path separators included, so the result stays a single
  // file name: "../my voice" becomes "myvoice.wav".
  for (const char ch : name) {
    // isalnum needs a non-negative value, hence the unsigned char; the 0x80 bound keeps out
    // letters that a locale may add.
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) != 0 && u < 0x80) kept += ch;
    if (ch == '-' || ch == '_') kept += ch;
  }
  const std::string file = kept + ".wav";
  std::error_code ec;
  for (const fs::path& dir : preset_dirs) {
    if (fs::is_regular_file(dir / file, ec)) return dir / file;
  }
  // A preset found in no folder still gets a path, so the caller has to check that the file
  // exists.
  return preset_dirs.empty() ? fs::path{file} : preset_dirs.front() / file;
}

namespace voiceprint {

bool same_file(const fs::path& a, const fs::path& b) {
  // Comparing the components first lets equal paths match even when the file does not exist, a
  // case where canonical fails. It also treats "a//b" and "a/b" as equal.
  if (std::ranges::equal(a, b)) return true;
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

fs::path cache_path(const fs::path& recording, const VoiceLocations& where) {
  fs::path name;
  const std::string stem = recording.stem().string();
  // Recordings with names of their own come first and get a fixed cache name, so a new take
  // replaces the old cache file. A preset matches only if the lookup by its stem leads back to
  // this very file; a recording elsewhere with the same stem goes on to the hashed name.
  if (same_file(recording, where.learned_voice)) {
    name = "my_voice.cond";
  } else if (!stem.empty() && same_file(recording, where.preset_recording(stem))) {
    name = stem + ".cond";
  } else {
    std::error_code ec;
    fs::path real = fs::canonical(recording, ec);
    if (ec) real = recording;
    // An edited recording changes only the digest after the "-", while the one before it stays the
    // same. enroll relies on this to find the outdated files of a recording.
    name = fs::path{"file"} / (short_digest(real.string()) + "-" + short_digest(size_and_time(recording)) +
                               ".cond");
  }
  const fs::path path = where.cache_dir / name;
  std::error_code ec;
  // An error is dropped here; if the folder is missing, the later write fails and reports it.
  fs::create_directories(path.parent_path(), ec);
  return path;
}

std::expected<SpeakerConditioning, IoError> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream gives no reason of its own, so errno is used, or ENOENT when errno is 0.
  if (!in) return std::unexpected(IoError::from(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const IoError invalid{"voiceprint cache"};
  // The length is tested first, since memcmp and the three count reads need the header bytes to be
  // there.
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(invalid);
  }
  // The counts are held in 64 bits so that their sum, times 4, cannot wrap around.
  const std::uint64_t e = get_u32(bytes, 8);
  const std::uint64_t k = get_u32(bytes, 12);
  const std::uint64_t f = get_u32(bytes, 16);
  // The exact size is required before anything is allocated or read, so damaged counts cannot lead
  // past the end of the bytes. Counts of 192, 100 and 16000 need a file of 20 + 4 x 16292 = 65188
  // bytes.
  if (bytes.size() != kHeaderBytes + 4 * (e + k + f)) return std::unexpected(invalid);
  SpeakerConditioning out;
  out.embedding = get_values<float>(bytes, kHeaderBytes, e);
  out.prompt_tokens = get_values<std::int32_t>(bytes, kHeaderBytes + 4 * e, k);
  out.prompt_features = get_values<float>(bytes, kHeaderBytes + 4 * (e + k), f);
  return out;
}

std::expected<void, IoError> write_file(const fs::path& path, const SpeakerConditioning& c) {
  std::vector<std::uint8_t> bytes(kMagic, kMagic + sizeof kMagic);
  // read_file computes its offsets from this order of counts and values, so both methods must
  // change together.
  put_u32(bytes, static_cast<std::uint32_t>(c.embedding.size()));
  put_u32(bytes, static_cast<std::uint32_t>(c.prompt_tokens.size()));
  put_u32(bytes, static_cast<std::uint32_t>(c.prompt_features.size()));
  put_values(bytes, c.embedding);
  put_values(bytes, c.prompt_tokens);
  put_values(bytes, c.prompt_features);
  // Derived from a recording of someone's voice: kept private like the recording (0600), and
  // replaced whole so a reader never meets half a file.
  auto written = kavrel::fs::write_file_atomic(path, std::as_bytes(std::span(bytes)));
  if (!written) return std::unexpected(IoError{written.error().message()});
  return {};
}

std::expected<std::unique_ptr<inference::Session>, VoiceprintError> open_session(const fs::path& model) {
  inference::SessionOptions cpu;
  cpu.intra_op_threads = inference::operator_threads(4);
  cpu.inter_op_threads = 1;
  auto session = inference::Session::open(model, cpu);
  if (!session) return std::unexpected(VoiceprintError::ort(session.error().message));
  return std::move(*session);
}

std::expected<EnrollerSessions, VoiceprintError> open_enroller(const EnrollerModelPaths& paths) {
  // The parts go into s only when all four have loaded. On a failure the locals already filled are
  // released by their destructors.
  EnrollerSessions s;
  auto campplus = open_session(paths.campplus);
  if (!campplus) return std::unexpected(std::move(campplus.error()));
  auto tokenizer = open_session(paths.tokenizer);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto whisper = features::load_filter_bank(paths.whisper_filters, 128, 201);
  if (!whisper) return std::unexpected(std::move(whisper.error()));
  auto matcha = features::load_filter_bank(paths.matcha_filters, 80, 961);
  if (!matcha) return std::unexpected(std::move(matcha.error()));
  s.campplus = std::move(*campplus);
  s.tokenizer = std::move(*tokenizer);
  s.whisper = std::move(*whisper);
  s.matcha = std::move(*matcha);
  return s;
}

std::expected<SpeakerConditioning, VoiceprintError> conditioning(EnrollerSessions& sessions,
                                                                 std::span<const float> at16k,
                                                                 std::span<const float> at24k) {
  // Exactly 1 s (16000 and 24000 samples) is accepted. Longer clips are not refused but cut to
  // their first 30 s.
  if (at16k.size() < kMinSamples16k || at24k.size() < kMinSamples24k) {
    return std::unexpected(VoiceprintError::message("clip shorter than 1 s"));
  }
  const std::span<const float> head16k = at16k.first(std::min(at16k.size(), kMaxSamples16k));
  SpeakerConditioning out;

  // Speaker embedding.
  std::vector<float> fbank = features::speaker_fbank(head16k);
  // The model input is a matrix of frames x bands, so the values must divide into whole frames.
  if (fbank.size() % features::kSpeakerBands != 0) {
    return std::unexpected(VoiceprintError::message("ShapeError/IncompatibleShape: incompatible shapes"));
  }
  {
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(fbank.size() / features::kSpeakerBands),
                                            static_cast<std::int64_t>(features::kSpeakerBands)};
    const std::array<inference::NamedTensor, 1> inputs{{{"input", inference::TensorRef::of(fbank, shape)}}};
    auto names = sessions.campplus->output_names();
    if (!names) return std::unexpected(VoiceprintError::ort(names.error()));
    if (names->empty()) return std::unexpected(VoiceprintError::message("CAM++ has no outputs"));
    // Points into `names`, which therefore has to live until run has returned.
    const std::array<const char*, 1> wanted{names->front().c_str()};
    auto result = sessions.campplus->run(inputs, wanted);
    if (!result) return std::unexpected(VoiceprintError::ort(result.error()));
    inference::Tensor& embedding = result->front();
    // Checked before the values are moved out, so an embedding of another type or size never
    // reaches the cache.
    if (embedding.type != inference::ElementType::float32 || embedding.values.size() != 192) {
      return std::unexpected(
          VoiceprintError::message(fmt::format("CAM++ returned {} dims", embedding.values.size())));
    }
    out.embedding = std::move(embedding.values);
  }

  // Speech tokens of the recording.
  auto log_mel = features::tokenizer_log_mel(head16k, sessions.whisper);
  if (!log_mel) return std::unexpected(VoiceprintError::message(log_mel.error()));
  if (log_mel->size() % features::kTokenizerBands != 0) {
    return std::unexpected(VoiceprintError::message("ShapeError/IncompatibleShape: incompatible shapes"));
  }
  std::vector<std::int32_t> tokens;
  {
    const auto frames = static_cast<std::int64_t>(log_mel->size() / features::kTokenizerBands);
    std::vector<std::int32_t> length{static_cast<std::int32_t>(frames)};
    // Bands come before frames here, the reverse of the speaker encoder's input above.
    const std::array<std::int64_t, 3> feats_shape{1, static_cast<std::int64_t>(features::kTokenizerBands), frames};
    const std::array<std::int64_t, 1> length_shape{1};
    const std::array<inference::NamedTensor, 2> inputs{{
        {"feats", inference::TensorRef::of(*log_mel, feats_shape)},
        {"feats_length", inference::TensorRef::of(std::span<std::int32_t>(length), length_shape)},
    }};
    auto names = sessions.tokenizer->output_names();
    if (!names) return std::unexpected(VoiceprintError::ort(names.error()));
    if (names->empty()) return std::unexpected(VoiceprintError::message("speech tokenizer has no outputs"));
    const std::array<const char*, 1> wanted{names->front().c_str()};
    auto result = sessions.tokenizer->run(inputs, wanted);
    if (!result) return std::unexpected(VoiceprintError::ort(result.error()));
    const inference::Tensor& t = result->front();
    if (t.type == inference::ElementType::int64 || t.type == inference::ElementType::int32) {
      // Tokens of both integer types are read from t.integers and narrowed to the 32 bits that the
      // cache format stores.
      for (const std::int64_t v : t.integers) tokens.push_back(static_cast<std::int32_t>(v));
    } else {
      return std::unexpected(VoiceprintError::message(
          fmt::format("speech tokenizer returned a tensor of shape {} that is not int64 or int32",
                      shape_text(t.shape))));
    }
  }

  // Prompt features of the flow front.
  const std::span<const float> head24k = at24k.first(std::min(at24k.size(), kMaxSamples24k));
  auto mel = features::prompt_mel(head24k, sessions.matcha);
  if (!mel) return std::unexpected(VoiceprintError::message(mel.error()));
  const std::size_t mel_frames = mel->size() / 80;

  // Tokens and features must cover the same stretch of audio, at two mel frames of 80 bands (160
  // values) per token. The shorter side decides: 130 tokens and 251 mel frames give min(130, 125,
  // 150) = 125, so 5 tokens are cut and 20000 feature values remain.
  const std::size_t k = std::min({tokens.size(), mel_frames / 2, kMaxPromptTokens});
  tokens.resize(k);
  // k is at most mel_frames / 2, so this only ever shortens the vector and never pads it with
  // zeros.
  mel->resize(160 * k);
  out.prompt_tokens = std::move(tokens);
  out.prompt_features = std::move(*mel);
  return out;
}

}  // namespace voiceprint

std::expected<SpeakerConditioning, CosyError> voiceprint::enroll(std::optional<EnrollerSessions>& sessions,
                                                                const EnrollerModelPaths& models,
                                                                const VoiceLocations& where,
                                                                const fs::path& recording) {
  const fs::path file = voiceprint::cache_path(recording, where);
  std::error_code file_ec;
  std::error_code rec_ec;
  const bool file_there = fs::exists(file, file_ec);
  const bool rec_there = fs::exists(recording, rec_ec);
  if (file_there && rec_there) {
    std::error_code rec_time_ec;
    std::error_code file_time_ec;
    const auto rec_time = fs::last_write_time(recording, rec_time_ec);
    const auto file_time = fs::last_write_time(file, file_time_ec);
    // Equal times count as fresh. An unreadable recording time favours the cache, an unreadable
    // cache time a new enrolment. A cache file that read_file refuses is no error either: control
    // falls through and the file is made again.
    if (rec_time_ec || (!file_time_ec && file_time >= rec_time)) {
      if (auto cached = voiceprint::read_file(file)) return std::move(*cached);
    }
  }

  // Decoding comes before the models are opened, so an unreadable recording fails without the cost
  // of loading them.
  auto audio = engine::load_voice_recording(recording);
  if (!audio) return std::unexpected(std::move(audio.error()));
  if (!sessions) {
    const auto opening = Clock::now();
    auto opened = voiceprint::open_enroller(models);
    if (!opened) return std::unexpected(CosyError{std::move(opened.error())});
    sessions = std::move(*opened);
    KLOG_INFO("[TTS] cosy enroller opened in {} ms", whole_ms_since(opening));
  }
  const auto started = Clock::now();
  auto made = voiceprint::conditioning(*sessions, audio->at16k, audio->at24k);
  if (!made) return std::unexpected(CosyError{std::move(made.error())});
  KLOG_INFO("[TTS] enrolled {} in {} ms: {} prompt tokens", recording.string(), whole_ms_since(started),
            made->prompt_tokens.size());
  // Reached only after a success, and releases the models; the error return above leaves them open
  // for the next call.
  sessions.reset();

  // The conditioning is already in memory, so a failed write does not fail the enrolment.
  if (auto written = voiceprint::write_file(file, *made); !written) {
    KLOG_WARN("[TTS] could not cache voiceprint conditioning: {}", written.error().text);
  }
  // Only hashed names leave outdated files behind. The prefix is the path digest with its "-":
  // after writing "A-2.cond" the loop removes "A-1.cond" but keeps "B-1.cond".
  if (file.parent_path().filename() == "file") {
    const std::string own = file.filename().string();
    const std::string prefix = own.substr(0, own.find('-')) + "-";
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals the end and the loop does nothing.
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name == own || name.size() <= 4 || !name.starts_with(prefix) || !name.ends_with(".cond")) continue;
      std::error_code removed;
      fs::remove(entry.path(), removed);
    }
  }
  return std::move(*made);
}

}  // namespace kavrel::tts::cosy
