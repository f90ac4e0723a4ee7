/*
 * Turns speech tokens into a mel spectrogram and then samples, passing buffers through a front
 * model, an estimator that is stepped repeatedly, and a vocoder. The sessions are opened in
 * parallel and warmed before they are handed out; run then uses them and may add a dynamic
 * estimator to the same struct, so it changes its sessions argument. Random values come from one
 * ChaCha generator whose position is part of the result: flow noise is drawn first, vocoder noise
 * after it. Drawing in threads works on copies of the generator, and the caller's one is moved on
 * afterwards to where sequential draws would have left it.
 */
#include "engine/tts/cosy/acoustic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/cores.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/synthesis/synthesis_pacer.h"

namespace kavrel::tts::cosy {

std::string_view choice_name(ExecutionChoice choice) noexcept { return inference::ort::display_name(choice); }

namespace acoustic {

namespace {

namespace fs = std::filesystem;
using inference::NamedTensor;
using inference::Session;
using inference::Tensor;
using inference::TensorRef;
using Clock = std::chrono::steady_clock;
using Opened = std::expected<std::unique_ptr<Session>, AcousticError>;

constexpr std::int64_t kBands = kMelBands;
constexpr std::int64_t kNoisePerFrame = kSamplesPerFrame * kNoiseChannels;  // 4320
// Guidance computes 1.7 x conditional - 0.7 x unconditional. The two weights sum to 1, so where
// both predictions agree the velocity is unchanged.
constexpr float kConditionalWeight = 1.0F + kGuidance;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::uint64_t whole_ms_since(Clock::time_point from) {
  const auto elapsed = Clock::now() - from;
  // A negative span would turn into a huge number in the unsigned cast below.
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  // The comma goes before each item but the first: {1, 80, 6} gives "[1, 80, 6]" and an empty
  // shape gives "[]".
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

AcousticError cancelled() { return AcousticError::message("cancelled"); }

// The name of a model's first output.
std::expected<std::string, AcousticError> first_output(const Session& session) {
  auto names = session.output_names();
  if (!names) return std::unexpected(AcousticError::ort(names.error()));
  if (names->empty()) return std::unexpected(AcousticError::message("model has no outputs"));
  return std::move(names->front());
}

// One run with one output read, by name.
std::expected<Tensor, AcousticError> run_one(Session& session, std::span<const NamedTensor> inputs,
                                             const std::string& output) {
  // The array holds a bare pointer into output, so that string has to stay unchanged until the run
  // returns.
  const std::array<const char*, 1> names{output.c_str()};
  auto result = session.run(inputs, names);
  if (!result) return std::unexpected(AcousticError::ort(result.error()));
  if (result->size() != 1) return std::unexpected(AcousticError::message("model returned no output"));
  return std::move(result->front());
}

// An f32 output of exactly `want` as its shape.
std::expected<void, AcousticError> expect_shape(const Tensor& t, std::string_view what,
                                                const std::vector<std::int64_t>& want) {
  // The element count is worked out as well as the shape, because callers index values by the
  // shape. For {1, 80, 400} it is 32000.
  std::size_t count = 1;
  for (const std::int64_t d : want) count *= static_cast<std::size_t>(d);
  if (t.type != inference::ElementType::float32 || t.shape != want || t.values.size() != count) {
    return std::unexpected(AcousticError::message(fmt::format(
        "{} has shape {}{}, expected f32 {}", what, shape_text(t.shape),
        t.type == inference::ElementType::float32 ? "" : " (not f32)", shape_text(want))));
  }
  return {};
}

// The estimator's six inputs over caller buffers, for a capacity of C frames:
// "x", "mu", "cond" [2, 80, C], "mask" [2, 1, C], "t" [2], "spks" [2, 80].
struct EstimatorShapes {
  explicit EstimatorShapes(std::int64_t capacity)
      : grid{2, kBands, capacity}, mask{2, 1, capacity}, t{2}, spks{2, kBands} {}
  // All six parameters have the same type, so swapped arguments still compile; note that mask
  // comes second and mu third. run calls this once and then rewrites x_in and t_in in place before
  // each step, so the buffers must not be resized while the result is in use.
  std::array<NamedTensor, 6> inputs(std::vector<float>& x_in, std::vector<float>& mask_in, std::vector<float>& mu_in,
                                    std::vector<float>& t_in, std::vector<float>& spks_in,
                                    std::vector<float>& cond_in) const {
    return {{
        {"x", TensorRef::of(x_in, grid)},
        {"mask", TensorRef::of(mask_in, mask)},
        {"mu", TensorRef::of(mu_in, grid)},
        {"t", TensorRef::of(t_in, t)},
        {"spks", TensorRef::of(spks_in, spks)},
        {"cond", TensorRef::of(cond_in, grid)},
    }};
  }
  std::array<std::int64_t, 3> grid;
  std::array<std::int64_t, 3> mask;
  std::array<std::int64_t, 1> t;
  std::array<std::int64_t, 2> spks;
};

// Runs the estimator and the vocoder once at their static shapes.
std::expected<void, AcousticError> warm_static(AcousticSessions& sessions) {
  // The outputs are dropped and only errors count. These are the shapes run uses for a request of
  // at most 768 mel frames in total and at most 468 generated ones, so such requests meet shapes
  // the sessions have already run.
  const std::size_t grid = static_cast<std::size_t>(2 * kBands * kFusedFrames);
  std::vector<float> x(grid, 0.0F);
  std::vector<float> mask(static_cast<std::size_t>(2 * kFusedFrames), 1.0F);
  std::vector<float> mu(grid, 0.0F);
  std::vector<float> t(2, 0.0F);
  std::vector<float> spks(static_cast<std::size_t>(2 * kBands), 0.0F);
  std::vector<float> cond(grid, 0.0F);
  const EstimatorShapes shapes(kFusedFrames);
  const auto estimator_inputs = shapes.inputs(x, mask, mu, t, spks, cond);
  auto estimator_out = first_output(*sessions.estimator);
  if (!estimator_out) return std::unexpected(AcousticError::ort(estimator_out.error().detail()));
  if (auto ran = run_one(*sessions.estimator, estimator_inputs, *estimator_out); !ran) {
    return std::unexpected(AcousticError::ort(ran.error().detail()));
  }

  std::vector<float> mel(static_cast<std::size_t>(kBands * kVocoderMinFrames), -6.0F);
  std::vector<float> noise(static_cast<std::size_t>(kVocoderMinFrames * kNoisePerFrame), 0.0F);
  // The mel is [1, 80, 468], bands before frames. The noise runs over samples instead of frames:
  // [1, 224640, 9], as 468 x 480 = 224640.
  const std::array<std::int64_t, 3> mel_shape{1, kBands, kVocoderMinFrames};
  const std::array<std::int64_t, 3> noise_shape{1, kVocoderMinFrames * kSamplesPerFrame, kNoiseChannels};
  const std::array<NamedTensor, 2> vocoder_inputs{{
      {"mel", TensorRef::of(mel, mel_shape)},
      {"noise", TensorRef::of(noise, noise_shape)},
  }};
  auto vocoder_out = first_output(*sessions.vocoder);
  if (!vocoder_out) return std::unexpected(AcousticError::ort(vocoder_out.error().detail()));
  if (auto ran = run_one(*sessions.vocoder, vocoder_inputs, *vocoder_out); !ran) {
    return std::unexpected(AcousticError::ort(ran.error().detail()));
  }
  return {};
}

}  // namespace

// Gives one point more than there are steps, since step i needs both t[i] and t[i + 1]. The cosine
// makes early steps short and late ones long: the first goes from 0 to about 0.012, the last from
// about 0.844 to 1.
std::vector<float> time_points() {
  std::vector<float> t(static_cast<std::size_t>(kEulerSteps) + 1);
  for (int i = 0; i <= kEulerSteps; ++i) {
    const float angle = static_cast<float>(i) / static_cast<float>(kEulerSteps) * 0.5F * std::numbers::pi_v<float>;
    t[static_cast<std::size_t>(i)] = 1.0F - std::cos(angle);
  }
  return t;
}

namespace {

// Box-Muller's cosine branch on two words, in f32.
[[gnu::always_inline]] inline float normal_of(std::uint32_t w1, std::uint32_t w2) noexcept {
  // Dropping the low 8 bits leaves 24, which an f32 holds exactly, so the uniform value stays in
  // [0, 1) and cannot round up to 1.
  const float u1 = static_cast<float>(w1 >> 8) * 0x1p-24F;
  const float u2 = static_cast<float>(w2 >> 8) * 0x1p-24F;
  // The floor of 1e-7 keeps the logarithm finite when u1 is 0. It takes effect for words below 512
  // and limits results to about 5.68 in magnitude.
  return std::sqrt(-2.0F * std::log(std::max(u1, 1e-7F))) * std::cos(6.2831855F * u2);
}

// Fetches words in blocks of up to 512 on the stack. Value i takes words 2i and 2i + 1, the order
// standard_normal uses, so both ways give the same sequence.
void draw_normals(std::span<float> out, ChaChaRng& rng) noexcept {
  constexpr std::size_t kChunk = 256;
  std::array<std::uint32_t, 2 * kChunk> words;
  for (std::size_t done = 0; done < out.size(); done += kChunk) {
    const std::size_t count = std::min(kChunk, out.size() - done);
    rng.fill(std::span(words).first(2 * count));
    for (std::size_t i = 0; i < count; ++i) out[done + i] = normal_of(words[2 * i], words[2 * i + 1]);
  }
}

// A part is worth a thread of its own from about a millisecond of draws.
constexpr std::size_t kNormalsPerPart = std::size_t{1} << 16;
constexpr std::size_t kMostNormalParts = 4;

}  // namespace

float standard_normal(ChaChaRng& rng) noexcept {
  // Two statements fix which word is drawn first; as two arguments of one call their order would
  // be unspecified.
  const std::uint32_t w1 = rng.next_u32();
  const std::uint32_t w2 = rng.next_u32();
  return normal_of(w1, w2);
}

void fill_standard_normal(std::span<float> out, ChaChaRng& rng) {
  // A core count of 0 is taken as 1.
  const std::size_t cores = std::max(1U, runtime::available_cores());
  // The size is rounded up to whole parts before the limits apply. 468 frames of vocoder noise are
  // 2,021,760 values, or 31 parts, cut to 4 when four cores are there. Up to 65536 values stay on
  // the calling thread, and an empty span gives 0 parts and draws nothing.
  const std::size_t parts = std::min({kMostNormalParts, cores, (out.size() + kNormalsPerPart - 1) / kNormalsPerPart});
  if (parts <= 1) {
    draw_normals(out, rng);
    return;
  }
  // Part p draws from its own copy of the generator moved on to its first
  // value's words: the same values, in the same places, as one thread's draws.
  const std::size_t each = (out.size() + parts - 1) / parts;
  std::vector<std::jthread> workers;
  // With room reserved, emplace_back never has to move threads that are already running.
  workers.reserve(parts - 1);
  // Part 0 is left to the calling thread. For 2,021,760 values in four parts each is 505,440, so
  // part 1 starts there and skips 1,010,880 words, two for each value. The last part may be
  // shorter.
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t start = p * each;
    const std::span<float> slice = out.subspan(start, std::min(each, out.size() - start));
    // The copy has to be taken while rng still stands at the fill's first word, which is why this
    // thread draws its own part only after the loop.
    ChaChaRng part = rng;
    part.skip(2 * static_cast<std::uint64_t>(start));
    try {
      // The slice and the generator are captured by value, so the worker shares no generator
      // state, and part is still intact for the catch branch if the thread cannot start.
      workers.emplace_back([slice, part]() mutable { draw_normals(slice, part); });
    } catch (const std::system_error&) {
      draw_normals(slice, part);  // no thread to be had: the same draws here
    }
  }
  // Drawing part 0 moves rng past the first each values, and the skip covers the rest. The workers
  // are joined when the vector is destroyed at return.
  draw_normals(out.first(each), rng);
  rng.skip(2 * static_cast<std::uint64_t>(out.size() - each));
}

std::expected<std::unique_ptr<Session>, AcousticError> open_session(const fs::path& model, ExecutionChoice choice) {
  // The DirectML choice asks for the provider named "CoreML". If that session cannot be opened,
  // its error is dropped and the CPU session below is tried, so the choice stored by open_with
  // tells what was asked for, not what the session runs on.
  if (choice == ExecutionChoice::DirectML) {
    inference::SessionOptions accelerated;
    accelerated.provider = "CoreML";
    accelerated.intra_op_threads = 1;
    // A runtime without the provider, or a provider that refuses the model,
    // leaves the session to the CPU options below.
    if (auto session = Session::open(model, accelerated)) return std::move(*session);
  }
  inference::SessionOptions cpu;
  cpu.intra_op_threads = inference::operator_threads(4);
  cpu.inter_op_threads = 1;
  auto session = Session::open(model, cpu);
  if (!session) return std::unexpected(AcousticError::ort(session.error().message));
  return std::move(*session);
}

std::expected<AcousticSessions, AcousticError> open_with(const AcousticModelPaths& paths, ExecutionChoice choice) {
  // One slot per model, written by a single thread and read after the join, so no lock is needed.
  // The optional stays empty only when opening threw, and then failure is set.
  struct Slot {
    const fs::path* path;
    const char* thread_text;
    std::optional<Opened> opened;
    std::exception_ptr failure;
  };
  std::array<Slot, 3> slots{{
      {&paths.front, "front session thread", std::nullopt, nullptr},
      {&paths.estimator, "estimator session thread", std::nullopt, nullptr},
      {&paths.vocoder, "hift session thread", std::nullopt, nullptr},
  }};
  {
    // The threads live in an inner scope so that their destructors join before the slots are read.
    // The slots are declared outside it and outlive the threads, also when starting a later thread
    // throws.
    std::array<std::jthread, 3> threads;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      threads[i] = std::jthread([&slot = slots[i], choice] {
        try {
          slot.opened = open_session(*slot.path, choice);
        } catch (...) {
          slot.failure = std::current_exception();
        }
      });
    }
  }  // all three joined here
  // This has to come before the next loop, which dereferences opened. The throw passes through
  // open, which goes on to the next choice only for returned errors.
  for (const Slot& slot : slots) {
    if (slot.failure) throw std::runtime_error(slot.thread_text);
  }
  // When several models fail, the first in slot order gives the error: front, then estimator, then
  // vocoder.
  for (Slot& slot : slots) {
    if (!*slot.opened) return std::unexpected(std::move(slot.opened->error()));
  }

  AcousticSessions sessions;
  sessions.front = std::move(**slots[0].opened);
  sessions.estimator = std::move(**slots[1].opened);
  sessions.vocoder = std::move(**slots[2].opened);
  sessions.choice = choice;
  if (paths.dynamic_estimator) {
    // With the error_code overload a failing lookup does not throw and counts as an absent file.
    // The model itself is opened only when a long request needs it.
    std::error_code ec;
    if (fs::exists(*paths.dynamic_estimator, ec)) sessions.dynamic_estimator_path = paths.dynamic_estimator;
  }

  const auto warming = Clock::now();
  // A model that opens but cannot run its static shape fails here, which lets open move on to the
  // next choice.
  if (auto warmed = warm_static(sessions); !warmed) return std::unexpected(std::move(warmed.error()));
  KLOG_INFO("[TTS] cosy acoustic sessions on {}, static shapes fused in {} ms", choice_name(choice),
            whole_ms_since(warming));
  return sessions;
}

std::expected<AcousticSessions, AcousticError> open(const AcousticModelPaths& paths) {
  std::optional<AcousticError> last;
  for (const ExecutionChoice choice : {ExecutionChoice::DirectML, ExecutionChoice::Cpu}) {
    auto opened = open_with(paths, choice);
    if (opened) return opened;
    KLOG_WARN("[TTS] cosy acoustic on {} failed: {}", choice_name(choice), opened.error().text());
    last = std::move(opened.error());
  }
  // The loop ends only after both choices have failed, so last is set.
  return std::unexpected(std::move(*last));
}

std::expected<AcousticOutput, AcousticError> run(AcousticSessions& sessions, std::span<const std::int32_t> tokens,
                                                 const SpeakerConditioning& speaker, ChaChaRng& rng) {
  AcousticOutput out;
  if (tokens.empty()) return out;
  if (speaker.embedding.size() != kEmbeddingSize) {
    return std::unexpected(AcousticError::message(
        fmt::format("embedding has {} dims, expected {}", speaker.embedding.size(), kEmbeddingSize)));
  }
  const auto started = Clock::now();
  // The prompt's tokens go first, so the prompt's mel frames lead the sequence and can be cut off
  // by a frame offset before the vocoder.
  std::vector<std::int32_t> all_tokens;
  all_tokens.reserve(speaker.prompt_tokens.size() + tokens.size());
  all_tokens.insert(all_tokens.end(), speaker.prompt_tokens.begin(), speaker.prompt_tokens.end());
  all_tokens.insert(all_tokens.end(), tokens.begin(), tokens.end());
  const auto n = static_cast<std::int64_t>(all_tokens.size());
  // Keeps both the count and its double, the number of mel frames, within 32 bits; token_len is
  // passed as an int32.
  if (n > std::numeric_limits<std::int32_t>::max() / 2) {
    return std::unexpected(AcousticError::message(fmt::format("{} tokens are more than a request can hold", n)));
  }
  std::vector<float> embedding = speaker.embedding;
  std::vector<float> prompt_features = speaker.prompt_features;
  // The features are a flat array of 80 values per frame, so a remainder means a broken frame.
  // 12000 values give 150 frames.
  if (prompt_features.size() % static_cast<std::size_t>(kBands) != 0) {
    return std::unexpected(AcousticError::message("ShapeError/IncompatibleShape: incompatible shapes"));
  }
  const auto prompt_frames = static_cast<std::int64_t>(prompt_features.size()) / kBands;

  // ---- flow front
  Pacer pacer = Pacer::begin();
  if (cancel::is_cancelled()) return std::unexpected(cancelled());
  const auto front_started = Clock::now();
  std::vector<std::int32_t> token_len{static_cast<std::int32_t>(n)};
  const std::array<std::int64_t, 2> tokens_shape{1, n};
  const std::array<std::int64_t, 1> len_shape{1};
  const std::array<std::int64_t, 2> embedding_shape{1, static_cast<std::int64_t>(kEmbeddingSize)};
  // Frames come before bands here, while mu and cond come back with bands before frames.
  const std::array<std::int64_t, 3> feat_shape{1, prompt_frames, kBands};
  const std::array<NamedTensor, 4> front_inputs{{
      {"tokens", TensorRef::of(std::span<std::int32_t>(all_tokens), tokens_shape)},
      {"token_len", TensorRef::of(std::span<std::int32_t>(token_len), len_shape)},
      {"embedding", TensorRef::of(embedding, embedding_shape)},
      {"prompt_feat", TensorRef::of(prompt_features, feat_shape)},
  }};
  // The results are read by position below, so this order and the indices have to change together.
  const std::array<const char*, 3> front_names{"mu", "spks", "cond"};
  auto front = sessions.front->run(front_inputs, front_names);
  if (!front) return std::unexpected(AcousticError::ort(front.error()));
  if (front->size() != 3) return std::unexpected(AcousticError::message("front returned too few outputs"));
  const Tensor& mu = (*front)[0];
  const Tensor& spks = (*front)[1];
  const Tensor& cond = (*front)[2];
  // The front model yields two mel frames per token, prompt tokens included.
  const std::int64_t m = 2 * n;
  // The rank is checked first because the next test reads shape[2].
  if (mu.shape.size() < 3) {
    return std::unexpected(AcousticError::message(fmt::format(
        "front output \"mu\" has shape {}, expected [1, {}, {}]", shape_text(mu.shape), kBands, m)));
  }
  if (mu.shape[2] != m) {
    return std::unexpected(
        AcousticError::message(fmt::format("front produced {} mel frames for {} tokens", mu.shape[2], n)));
  }
  if (auto ok = expect_shape(mu, "front output \"mu\"", {1, kBands, m}); !ok) return std::unexpected(ok.error());
  if (auto ok = expect_shape(cond, "front output \"cond\"", {1, kBands, m}); !ok) return std::unexpected(ok.error());
  // Only the type and the number of values are checked, so both [80] and [1, 80] pass.
  if (spks.type != inference::ElementType::float32 || spks.values.size() != static_cast<std::size_t>(kBands)) {
    return std::unexpected(AcousticError::message(
        fmt::format("front output \"spks\" holds {} f32 values, expected {}", spks.values.size(), kBands)));
  }
  // Without this the unsigned subtraction for the generated frames would wrap. Equal counts pass
  // and give zero generated frames.
  if (prompt_frames > m) {
    return std::unexpected(AcousticError::message(
        fmt::format("prompt has {} mel frames, more than the {} of the request", prompt_frames, m)));
  }
  const auto front_ended = Clock::now();
  pacer.pay(std::chrono::duration_cast<Pacer::Duration>(front_ended - front_started));
  // Taken after the pacer is paid, so whatever it slept counts in front_ms.
  const auto flow_started = Clock::now();
  out.front_ms = ms_between(started, flow_started);

  // ---- flow matching: ten guided Euler steps
  std::int64_t capacity = kFusedFrames;
  if (m > kFusedFrames) {
    capacity = m;
    KLOG_WARN("[TTS] cosy: {} mel frames exceed the fused {}; slow path", m, kFusedFrames);
  }
  const auto c = static_cast<std::size_t>(capacity);
  const auto frames = static_cast<std::size_t>(m);
  const auto bands = static_cast<std::size_t>(kBands);
  // The number of values in one half of the batch, 80 x 768 = 61440 at the static size; it is also
  // the offset of the second half.
  const std::size_t half = bands * c;
  // The first half of the batch is conditional. The second halves of mu, cond and spks stay zero,
  // which makes that half the unconditional prediction; only x, t and the mask are the same in
  // both.
  std::vector<float> mu_in(2 * half, 0.0F);
  std::vector<float> cond_in(2 * half, 0.0F);
  std::vector<float> spks_in(2 * bands, 0.0F);
  std::vector<float> mask(2 * c, 0.0F);
  std::vector<float> x(half, 0.0F);
  // The rows change stride from m to c. With 400 frames at capacity 768, row 1 moves from offset
  // 400 to 768, and the rest of each row stays zero.
  for (std::size_t r = 0; r < bands; ++r) {
    std::copy_n(mu.values.begin() + static_cast<std::ptrdiff_t>(r * frames), frames,
                mu_in.begin() + static_cast<std::ptrdiff_t>(r * c));
    std::copy_n(cond.values.begin() + static_cast<std::ptrdiff_t>(r * frames), frames,
                cond_in.begin() + static_cast<std::ptrdiff_t>(r * c));
  }
  std::copy_n(spks.values.begin(), bands, spks_in.begin());
  std::fill_n(mask.begin(), frames, 1.0F);
  std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(c), frames, 1.0F);
  // Noise is drawn for real frames only, row by row. Padding takes no draws, so the generator's
  // position afterwards depends on the request's length and not on the capacity.
  for (std::size_t r = 0; r < bands; ++r) fill_standard_normal(std::span(x).subspan(r * c, frames), rng);
  const std::vector<float> t = time_points();

  // The vocoder's noise is the generator's next draws: drawn while the flow's
  // model runs work, from a copy of the generator; `rng` itself moves on past
  // them only where the vocoder takes them, so that a run that stops sooner
  // leaves it where it would have. A run that stops joins the drawing first.
  const auto prompt = static_cast<std::size_t>(prompt_frames);
  const std::size_t generated = frames - prompt;
  // Short results are padded up to the static vocoder size: 300 generated frames become 468, while
  // 600 stay 600.
  const std::size_t padded = std::max(generated, static_cast<std::size_t>(kVocoderMinFrames));
  std::vector<float> noise(padded * static_cast<std::size_t>(kNoisePerFrame));
  // A plain bool is enough because it is read only after the join. It and noise are declared
  // before the thread, so an early return destroys, and thereby joins, the thread while both still
  // exist.
  bool noise_drawn = false;
  std::jthread noise_drawing;
  try {
    // The capture copies rng here on the calling thread, after the flow's draws, so the copy
    // starts at the vocoder's first word.
    noise_drawing = std::jthread([&noise, &noise_drawn, noise_rng = rng]() mutable {
      try {
        fill_standard_normal(noise, noise_rng);
        // Set last, so a fill that threw part way leaves it false and the whole buffer is drawn
        // again.
        noise_drawn = true;
      } catch (const std::exception&) {
        // Left to the vocoder's own draw below.
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the vocoder draws the noise itself.
  }

  Session* estimator = sessions.estimator.get();
  // An open dynamic session is reused; otherwise its file, if recorded, is opened now and kept in
  // sessions for later requests. With neither, the static session is given the longer shape as it
  // is.
  if (capacity != kFusedFrames) {
    if (sessions.dynamic_estimator) {
      estimator = sessions.dynamic_estimator.get();
    } else if (sessions.dynamic_estimator_path) {
      const auto opening = Clock::now();
      auto opened = open_session(*sessions.dynamic_estimator_path, sessions.choice);
      if (!opened) return std::unexpected(std::move(opened.error()));
      sessions.dynamic_estimator = std::move(*opened);
      estimator = sessions.dynamic_estimator.get();
      KLOG_INFO("[TTS] cosy: dynamic estimator opened for a {}-frame request in {} ms", m, whole_ms_since(opening));
    }
  }
  // Asked of the session picked above, since the dynamic model may name its output differently.
  auto velocity_name = first_output(*estimator);
  if (!velocity_name) return std::unexpected(std::move(velocity_name.error()));

  std::vector<float> x_in(2 * half, 0.0F);
  std::vector<float> t_in(2, 0.0F);
  const EstimatorShapes shapes(capacity);
  // Built once for all steps; the loop changes only what x_in and t_in contain.
  const auto step_inputs = shapes.inputs(x_in, mask, mu_in, t_in, spks_in, cond_in);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kEulerSteps); ++i) {
    if (cancel::is_cancelled()) return std::unexpected(cancelled());
    const auto step_started = Clock::now();
    // Both halves start from the same state, so their outputs differ only through the
    // conditioning.
    std::copy(x.begin(), x.end(), x_in.begin());
    std::copy(x.begin(), x.end(), x_in.begin() + static_cast<std::ptrdiff_t>(half));
    t_in[0] = t[i];
    t_in[1] = t[i];
    auto v = run_one(*estimator, step_inputs, *velocity_name);
    if (!v) return std::unexpected(std::move(v.error()));
    // The raw pointer reads below rely on this check for their bounds.
    if (auto ok = expect_shape(*v, "estimator output", {2, kBands, capacity}); !ok) {
      return std::unexpected(ok.error());
    }
    // The ten differences add up to about 1, the full span of the integration.
    const float dt = t[i + 1] - t[i];
    for (std::size_t r = 0; r < bands; ++r) {
      const float* conditional = v->values.data() + r * c;
      const float* unconditional = v->values.data() + half + r * c;
      float* row = x.data() + r * c;
      // Padding frames are skipped, so they are still zero in x at the next step.
      for (std::size_t f = 0; f < frames; ++f) {
        // With a conditional value of 1.0 and an unconditional one of 0.5 this gives 1.7 - 0.35 =
        // 1.35, pushed past the conditional value and away from the unconditional one.
        row[f] += dt * (kConditionalWeight * conditional[f] - kGuidance * unconditional[f]);
      }
    }
    pacer.pay(std::chrono::duration_cast<Pacer::Duration>(Clock::now() - step_started));
  }

  // ---- vocoder
  const auto vocoder_started = Clock::now();
  out.flow_ms = ms_between(flow_started, vocoder_started);
  if (cancel::is_cancelled()) return std::unexpected(cancelled());
  std::vector<float> mel_in(bands * padded, 0.0F);
  out.mel.resize(bands * generated);
  // Cuts the prompt frames off each row, once for the returned mel at its own width and once for
  // the vocoder's input at the padded width.
  for (std::size_t r = 0; r < bands; ++r) {
    const float* row = x.data() + r * c;
    std::copy_n(row + prompt, generated, out.mel.begin() + static_cast<std::ptrdiff_t>(r * generated));
    std::copy_n(row + prompt, generated, mel_in.begin() + static_cast<std::ptrdiff_t>(r * padded));
    // The tail repeats the band's last frame rather than zeros. When nothing needs padding the
    // range is empty.
    std::fill(mel_in.begin() + static_cast<std::ptrdiff_t>(r * padded + generated),
              mel_in.begin() + static_cast<std::ptrdiff_t>((r + 1) * padded), row[frames - 1]);
  }
  // The join has to come before noise_drawn and noise are read. The thread is not joinable when it
  // could not be started.
  if (noise_drawing.joinable()) noise_drawing.join();
  if (noise_drawn) {
    // Two words per value, so rng ends where drawing the noise here would have left it. The other
    // branch starts from the same position and gives the same values.
    rng.skip(2 * static_cast<std::uint64_t>(noise.size()));
  } else {
    fill_standard_normal(noise, rng);
  }
  const auto padded_frames = static_cast<std::int64_t>(padded);
  const std::array<std::int64_t, 3> mel_shape{1, kBands, padded_frames};
  const std::array<std::int64_t, 3> noise_shape{1, padded_frames * kSamplesPerFrame, kNoiseChannels};
  const std::array<NamedTensor, 2> vocoder_inputs{{
      {"mel", TensorRef::of(mel_in, mel_shape)},
      {"noise", TensorRef::of(noise, noise_shape)},
  }};
  // Starts after the padding and the noise, so the recorded stage time leaves them out, while
  // vocoder_ms includes them.
  const auto vocoding = Clock::now();
  auto audio_name = first_output(*sessions.vocoder);
  if (!audio_name) return std::unexpected(std::move(audio_name.error()));
  auto audio = run_one(*sessions.vocoder, vocoder_inputs, *audio_name);
  if (!audio) return std::unexpected(std::move(audio.error()));
  // Samples of the padding frames are not wanted: 300 generated frames keep 144000 of the 224640
  // that 468 frames stand for.
  const std::size_t wanted = generated * static_cast<std::size_t>(kSamplesPerFrame);
  // The output's shape is not checked, only that enough values are there for the cut below.
  if (audio->type != inference::ElementType::float32 || audio->values.size() < wanted) {
    return std::unexpected(AcousticError::message(fmt::format(
        "vocoder produced {} f32 samples for {} frames, expected at least {}", audio->values.size(), generated, wanted)));
  }
  audio->values.resize(wanted);
  out.samples = std::move(audio->values);
  service::record_stage_time(pacer, std::chrono::duration_cast<Pacer::Duration>(Clock::now() - vocoding));

  out.vocoder_ms = ms_between(vocoder_started, Clock::now());
  out.frames = generated;
  out.paced_ms = std::chrono::duration<double, std::milli>(pacer.slept()).count();
  return out;
}

}  // namespace acoustic
}  // namespace kavrel::tts::cosy
