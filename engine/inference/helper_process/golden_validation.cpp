/*
 * Runs one speech model over one WAV file and reports memory growth, decode time and text as a
 * line of JSON. golden_validate checks the arguments, reads the audio, builds the recognizer
 * through the context, decodes and prints. Its exit code carries the outcome: 0 for text, 2 for
 * bad arguments or audio, 3 when the recognizer cannot be built or the text is blank.
 * decode_streaming_sample is the feeding loop for a streaming decoder.
 */
#include "engine/inference/helper_process/golden_validation.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/text/white_space.h"
#include "engine/inference/gpu/gpu_probes.h"
#include "engine/inference/helper_process/helper_entry.h"

namespace kavrel::inference::helper_process {

namespace fs = std::filesystem;

// Only `kind` is folded, so the wanted names must be lower case here. "FC" gives fast_conformer;
// an unknown or empty name gives offline and not an error.
GoldenKind parse_golden_kind(std::string_view kind) {
  auto equals = [&](std::string_view want) {
    return kind.size() == want.size() &&
           std::equal(kind.begin(), kind.end(), want.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (equals("streaming")) return GoldenKind::streaming;
  if (equals("fc")) return GoldenKind::fast_conformer;
  return GoldenKind::offline;
}

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters. The
// caller must make sure four bytes are there.
std::uint32_t le_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One sample of `bytes` bytes, as a float in -1..1.
float sample_at(const unsigned char* p, std::uint16_t bits, bool is_float) {
  if (is_float) {
    std::uint32_t raw = le_u32(p);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    return f;
  }
  switch (bits) {
    // 8-bit samples are unsigned with silence at 128, so 0 becomes -1.0 and 128 becomes 0.0.
    case 8: return (static_cast<float>(p[0]) - 128.0F) / 128.0F;
    case 16: return static_cast<float>(static_cast<std::int16_t>(le_u16(p))) / 32768.0F;
    case 24: {
      // The three bytes go into the top of the word, and the signed shift back by 8 then extends
      // the sign. Bytes 00 00 80 become 0x80000000, then -8388608, which scales to -1.0.
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                 static_cast<std::uint32_t>(p[1]) << 16 |
                                                 static_cast<std::uint32_t>(p[2]) << 24) >> 8;
      return static_cast<float>(v) / 8388608.0F;
    }
    default: return static_cast<float>(static_cast<std::int32_t>(le_u32(p))) / 2147483648.0F;
  }
}

}  // namespace

std::expected<MonoAudio, std::string> read_wav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  // Chunks may come in any order and unknown ones are skipped. The data chunk is only noted here,
  // because its samples cannot be read until the format is known.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + at;
    const std::size_t size = le_u32(chunk + 4);
    const std::size_t body = at + 8;
    // A chunk may claim more bytes than the file holds; cutting it keeps reads inside the buffer
    // and lets a truncated recording be used up to its end.
    const std::size_t available = std::min(size, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (available < 16) return std::unexpected("short fmt chunk");
      format = le_u16(chunk + 8);
      channels = le_u16(chunk + 10);
      rate = le_u32(chunk + 12);
      bits = le_u16(chunk + 22);
      // 0xFFFE marks the extensible layout, where the actual format code is the first two bytes of
      // the sub-format field, 24 bytes into the chunk body. Hence the need for 26 bytes.
      if (format == 0xFFFE && available >= 26) format = le_u16(chunk + 8 + 24);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = bytes.data() + body;
      data_size = available;
    }
    // Chunks are padded to an even length: a 5-byte body at offset 20 puts the next chunk at 26.
    // The declared size is used, so a chunk that overruns the file ends the loop.
    at = body + size + (size & 1);
  }
  const bool is_float = format == 3;
  if (format != 1 && !is_float) return std::unexpected("unsupported sample format " + std::to_string(format));
  if (is_float ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    return std::unexpected("unsupported bit depth " + std::to_string(bits));
  }
  if (channels == 0) return std::unexpected("no channels");
  // The lower bound keeps the tenth-of-a-second chunk in decode_streaming_sample at one sample or
  // more, and the upper bound fits the signed sample_rate.
  if (rate < 10 || rate > 1'000'000) return std::unexpected("unsupported sample rate " + std::to_string(rate));
  if (!data) return std::unexpected("no data chunk");
  // Cannot be zero after the checks above, so the division below is valid. For 16-bit stereo a
  // frame is 4 bytes; 10 bytes of data give two frames and the last 2 bytes are dropped.
  const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
  MonoAudio audio;
  audio.sample_rate = static_cast<std::int32_t>(rate);
  audio.samples.reserve(data_size / frame);
  for (std::size_t off = 0; off + frame <= data_size; off += frame) {
    float sum = 0.0F;
    for (std::uint16_t c = 0; c < channels; ++c) sum += sample_at(data + off + c * (bits / 8), bits, is_float);
    // Channels are averaged, not summed, so 1.0 and 0.5 give 0.75 and mixing does not raise the
    // level past the loudest channel.
    audio.samples.push_back(sum / static_cast<float>(channels));
  }
  return audio;
}

std::string decode_streaming_sample(StreamingDecoder& decoder, std::int32_t sample_rate,
                                    std::span<const float> samples) {
  decoder.reset();
  // A tenth of a second: 1600 samples at 16000 Hz. Rates from 1 to 9 also give 0, and a zero step
  // would keep the loop below from ever advancing.
  const std::size_t chunk = sample_rate > 0 ? static_cast<std::size_t>(sample_rate / 10) : 0;
  if (chunk == 0) throw std::invalid_argument("chunk size must be non-zero");
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    decoder.accept(sample_rate, samples.subspan(at, std::min(chunk, samples.size() - at)));
    while (decoder.ready()) decoder.decode();
  }
  // Signalling the end can make the decoder ready again for the remaining audio, so it is drained
  // once more before the text is read.
  decoder.input_finished();
  while (decoder.ready()) decoder.decode();
  return decoder.text();
}

namespace {

std::string_view ctor_failure_prefix(GoldenKind kind) {
  switch (kind) {
    case GoldenKind::streaming: return "streaming recognizer ctor failed: ";
    case GoldenKind::fast_conformer: return "fc recognizer ctor failed: ";
    case GoldenKind::offline: break;
  }
  return "recognizer ctor failed: ";
}

// A missing probe or a failed reading counts as 0 and does not stop the validation.
std::uint64_t gpu_used(const HelperContext& context) {
  if (!context.gpu_memory) return 0;
  auto m = context.gpu_memory();
  return m ? m->used : 0;
}

}  // namespace

std::int32_t golden_validate(std::span<const std::string> args, HelperContext& context) {
  if (args.size() < 6) {
    *context.err << kGoldenValidateMode
                 << " <token> <offline|streaming|fc> <encoder> <decoder> <joiner> <tokens> <wav> [expect]\n";
    return 2;
  }
  const GoldenKind kind = parse_golden_kind(args[0]);
  const Confinement record = allowed_roots(context.roots);
  // The four model paths are checked before any audio is read or a recognizer is built.
  for (std::size_t i : {1, 2, 3, 4}) {
    if (!is_allowed_path(record, args[i])) {
      *context.err << kGoldenValidateMode << ": refused: " << refusal_text(HelperPathRefusal::model_file) << '\n';
      return 2;
    }
  }
  // Read before the recognizer is built, so the difference includes loading the model as well as
  // decoding.
  const std::uint64_t before = gpu_used(context);
  auto audio = read_wav(args[5]);
  if (!audio) {
    *context.err << "wav read failed: " << audio.error() << '\n';
    return 2;
  }
  GoldenModel model;
  model.encoder = args[1];
  model.decoder = args[2];
  model.joiner = args[3];
  model.tokens = args[4];
  model.sample_rate = audio->sample_rate;
  auto recognizer = context.golden->build(kind, model);
  if (!recognizer) {
    *context.err << ctor_failure_prefix(kind) << recognizer.error() << '\n';
    return 3;
  }
  // Starts after the build, so decode_ms leaves out the model's load time.
  const auto started = std::chrono::steady_clock::now();
  const std::string text = (*recognizer)->decode(audio->sample_rate, audio->samples);
  const auto decode_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const std::uint64_t after = gpu_used(context);
  // Usage can also fall, and the unsigned subtraction would then wrap to a huge number, so a drop
  // is reported as 0. The shift rounds down to whole MiB.
  const std::uint64_t delta_mib = after > before ? (after - before) >> 20 : 0;

  // ordered_json keeps the keys in insertion order. The dump replaces invalid UTF-8 in the text
  // where the default handler would throw.
  nlohmann::ordered_json line;
  line["delta_vram_mib"] = delta_mib;
  line["decode_ms"] = decode_ms;
  line["text"] = text;
  *context.out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  context.out->flush();
  // Blank text fails with the same code as a recognizer that cannot be built, but here the JSON
  // line has already been written.
  return text::is_blank(text) ? 3 : 0;
}

std::optional<fs::path> sibling_in(const fs::path& dir, std::string_view name) {
  // With an empty folder the name alone would be searched for in the working directory.
  if (dir.empty()) return std::nullopt;
  fs::path candidate = dir / std::string(name);
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> exe_sibling(std::string_view name) {
  std::error_code ec;
  // On Linux this link names the running executable, whatever the working directory or the command
  // line says.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return sibling_in(exe.parent_path(), name);
}

}  // namespace kavrel::inference::helper_process
