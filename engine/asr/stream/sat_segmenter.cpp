/*
 * Finds split points in text with a SaT token model run through ONNX Runtime. The loader tries
 * each model path under each provider name and returns the first copy that passes a self-check.
 * Segmenting then lowercases and tokenizes the text, scores the tokens in ranges, and maps the
 * boundaries back to byte offsets in the caller's text. Inference on one segmenter is serialised
 * by its mutex, and an exception during scoring disables that segmenter for good.
 */
#include "engine/asr/stream/sat_segmenter.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/log/log.h"
#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr::stream {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSatSelfCheck = "we will wait here until the others arrive then we cross the bridge";
// The bit pattern of 1.0 in half precision; the attention mask is handed over as raw 16-bit
// values.
constexpr std::uint16_t kHalfOne = 0x3C00;

// The lowercase text, or the text as given when lowercasing changes its byte
// length (the token offsets must stay offsets into the caller's text).
std::string sat_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  // U+0130, for example, takes two bytes but lowercases to three under the root locale, which
  // would shift every later offset. Only the total length is compared.
  if (out.size() != text.size()) return std::string(text);
  return out;
}

std::string sat_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The mutex guards both the session runs and `poisoned_`. Tokenizing happens outside the lock, so
// concurrent callers wait for each other only during inference.
class NeuralSegmenter final : public Segmenter {
 public:
  NeuralSegmenter(tokenizer::Tokenizer tok, std::unique_ptr<inference::Session> session)
      : tokenizer_(std::move(tok)), session_(std::move(session)) {}

  // An empty result has several causes: blank text, a tokenizer failure, a disabled segmenter, an
  // exception, or simply no boundary found. Failures are told apart only in the log.
  std::vector<SplitPoint> segment(std::string_view text, std::optional<std::string_view> language) override {
    if (!has_non_whitespace(text)) return {};
    const float threshold = sat::threshold_for(language);
    auto tokens = tokenizer_.encode(sat_lower(text));
    if (!tokens) {
      KLOG_WARN("[SEGMENTER] SaT tokenize failed: {}", tokens.error());
      return {};
    }
    std::vector<std::int64_t> ids;
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    for (const auto& t : *tokens) {
      ids.push_back(t.id);
      // Kept index for index with `ids`, so that a boundary's token index also finds its byte
      // range.
      offsets.emplace_back(t.begin, t.end);
    }
    std::lock_guard lock(mutex_);
    // Nothing resets this flag, so once it is set every later call with tokenizable text ends
    // here; a new segmenter has to be loaded.
    if (poisoned_) {
      KLOG_WARN("SaT session mutex poisoned: an earlier call failed while holding it");
      return {};
    }
    try {
      auto boundaries = sat::collect_boundaries(ids.size(), [&](std::size_t begin, std::size_t end) {
        // The range is half-open, and the indices in the returned boundaries count from `begin`,
        // not from the start of the text.
        return infer_locked(std::span(ids).subspan(begin, end - begin), threshold);
      });
      return sat::to_split_points(text, offsets, boundaries);
    } catch (const std::exception& e) {
      // Only exceptions disable the segmenter. A run that reports its error through the return
      // value yields nullopt and leaves the flag alone.
      poisoned_ = true;
      KLOG_WARN("SaT session mutex poisoned: {}", e.what());
      return {};
    }
  }

  // The boundary logits above `threshold`, by token index; none when the run fails.
  std::optional<std::vector<sat::Boundary>> infer_locked(std::span<const std::int64_t> ids, float threshold) {
    // The caller must hold `mutex_`. A failed run gives nullopt, whereas output of an unexpected
    // type or shape gives an empty list, which looks the same as no boundaries.
    std::vector<sat::Boundary> out;
    if (ids.empty()) return out;
    // One batch row holding all the ids; the mask has the same shape and marks every token as
    // present, since nothing is padded.
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
    std::vector<std::uint16_t> mask(ids.size(), kHalfOne);
    // The runtime only reads its inputs.
    const std::span<std::int64_t> input_ids{const_cast<std::int64_t*>(ids.data()), ids.size()};
    const std::array<inference::NamedTensor, 2> inputs{{
        {"input_ids", inference::TensorRef::of(input_ids, shape)},
        {"attention_mask", inference::TensorRef::of_float16(mask, shape)},
    }};
    auto names = session_->output_names();
    if (!names || names->empty()) {
      KLOG_WARN("[SEGMENTER] SaT inference failed: {}", names ? std::string{"the model has no output"} : names.error());
      return std::nullopt;
    }
    // This pointer refers into `names`, which must therefore stay alive until the run returns.
    const std::array<const char*, 1> output_names{names->front().c_str()};
    auto outputs = session_->run(inputs, output_names);
    if (!outputs) {
      KLOG_WARN("[SEGMENTER] SaT inference failed: {}", outputs.error());
      return std::nullopt;
    }
    if (outputs->empty() || (*outputs)[0].type != inference::ElementType::float16) {
      KLOG_WARN("[SEGMENTER] SaT cannot extract logits tensor");
      return out;
    }
    const std::vector<std::int64_t>& dims = (*outputs)[0].shape;
    const std::vector<float>& logits = (*outputs)[0].values;
    // The size test comes first because the others index into `dims`. Requiring at least as many
    // rows as ids keeps the loop below within the token dimension.
    if (dims.size() < 3 || dims[2] <= 0 || dims[0] < 1 || dims[1] < static_cast<std::int64_t>(ids.size())) {
      std::string shape_text;
      for (auto d : dims) shape_text += (shape_text.empty() ? "[" : ", ") + std::to_string(d);
      KLOG_WARN("[SEGMENTER] SaT unexpected logits shape: {}]", shape_text.empty() ? "[" : shape_text);
      return out;
    }
    const auto classes = static_cast<std::size_t>(dims[2]);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Only the first class of each token is read: with 3 tokens and 2 classes these are elements
      // 0, 2 and 4.
      const float logit = logits[i * classes];
      // The comparison is strict, and NaN fails it, so a NaN logit is never reported as a
      // boundary.
      if (logit > threshold) out.push_back(sat::Boundary{i, logit});
    }
    return out;
  }

  // Public so that the loader's self-check can take the lock before it calls `infer_locked`
  // directly.
  std::mutex mutex_;

 private:
  tokenizer::Tokenizer tokenizer_;
  std::unique_ptr<inference::Session> session_;
  bool poisoned_ = false;
};

struct SatLoaded {
  std::unique_ptr<NeuralSegmenter> segmenter;
  std::optional<std::string> variant;
};

// Makes one complete load attempt: tokenizer, session, metadata, then self-check. Any failure
// returns a message and the partly loaded objects are released, so the caller can go on to the
// next path.
std::expected<SatLoaded, std::string> sat_attempt(const fs::path& model, std::uint32_t threads) {
  // The tokenizer is looked up beside the model, so a bare file name such as "model.onnx" is
  // refused even if it exists in the working directory.
  if (!model.has_parent_path()) return std::unexpected("model_path has no parent directory");
  const fs::path tok_path = model.parent_path() / "tokenizer.json";
  auto tok = tokenizer::Tokenizer::load(tok_path);
  if (!tok) return std::unexpected("SaT tokenizer load failed (" + tok_path.string() + "): " + tok.error());
  inference::SessionOptions options;
  options.intra_op_threads = static_cast<int>(threads);
  options.inter_op_threads = 1;
  auto session = inference::Session::open(model, options);
  if (!session) {
    switch (session.error().step) {
      case inference::SessionStep::intra_op_threads:
        return std::unexpected("ORT intra_threads failed: " + session.error().message);
      case inference::SessionStep::inter_op_threads:
        return std::unexpected("ORT inter_threads failed: " + session.error().message);
      case inference::SessionStep::model_load:
        return std::unexpected("ORT model load failed (" + model.string() + "): " + session.error().message);
      default:
        return std::unexpected("ORT session builder failed: " + session.error().message);
    }
  }
  SatLoaded loaded;
  // Read before the session is moved into the segmenter. A read error fails the attempt, but a
  // missing or empty value only leaves the variant unset.
  auto variant = (*session)->custom_metadata("kavrel.sat_variant");
  if (!variant) return std::unexpected("ORT model load failed (" + model.string() + "): " + variant.error());
  if (*variant && !(*variant)->empty()) loaded.variant = **variant;
  KLOG_INFO("[SEGMENTER] ORT session: CPU provider active ({}, intra_threads={})", model.string(), threads);

  // Self-check: every token of a known sentence gets a finite boundary logit.
  auto check = tok->encode(kSatSelfCheck);
  if (!check) return std::unexpected("self-check tokenize failed: " + check.error());
  std::vector<std::int64_t> ids;
  for (const auto& t : *check) ids.push_back(t.id);
  // `tok` and `session` are moved from here on; later steps have to go through the segmenter.
  loaded.segmenter = std::make_unique<NeuralSegmenter>(std::move(*tok), std::move(*session));
  std::optional<std::vector<sat::Boundary>> logits;
  {
    std::lock_guard lock(loaded.segmenter->mutex_);
    // With a threshold of minus infinity, every finite logit passes, so the list should hold one
    // entry per token.
    logits = loaded.segmenter->infer_locked(ids, -std::numeric_limits<float>::infinity());
  }
  if (!logits) return std::unexpected("self-check inference failed");
  std::size_t finite = 0;
  for (const auto& b : *logits) finite += std::isfinite(b.logit) ? 1 : 0;
  // NaN and minus infinity make the list too short, while plus infinity is listed but not finite;
  // the two comparisons together catch all three.
  if (logits->size() != ids.size() || finite != ids.size()) {
    return std::unexpected("self-check returned " + std::to_string(finite) + " finite logits for " +
                           std::to_string(ids.size()) + " tokens");
  }
  return loaded;
}

}  // namespace

std::expected<std::unique_ptr<Segmenter>, std::string> load_sat_segmenter(const SegmenterConfig& config) {
  // Every session runs on the CPU; the provider only names the attempts.
  std::vector<std::string> providers{"cpu"};
  // The requested provider goes first, and "cpu" is not listed twice. With another provider and
  // one fallback path there are up to four attempts: both paths under that provider, then both
  // under "cpu".
  if (config.provider && *config.provider != "cpu") providers = {*config.provider, "cpu"};
  std::vector<fs::path> models{config.model_path};
  models.insert(models.end(), config.fallback_paths.begin(), config.fallback_paths.end());
  // An absent count, 0 and 1 all give one thread.
  const std::uint32_t threads = config.threads && *config.threads > 1 ? *config.threads : 1;

  std::vector<std::string> errors;
  for (const auto& provider : providers) {
    for (const auto& model : models) {
      auto loaded = sat_attempt(model, threads);
      if (!loaded) {
        errors.push_back(model.string() + " (" + provider + "): " + loaded.error());
        continue;
      }
      KLOG_INFO("[SEGMENTER] SaT model variant: {}", loaded->variant.value_or("upstream fp16"));
      // Errors collected before a success are logged as a warning, so a fallback stays visible
      // even though loading succeeded.
      if (!errors.empty()) {
        KLOG_WARN("[SEGMENTER] SaT fell back to {} ({}) after: {}", model.string(), provider, sat_join(errors));
      }
      return std::unique_ptr<Segmenter>(std::move(loaded->segmenter));
    }
  }
  // Reached only after every combination failed; the message carries each attempt's error in the
  // order tried.
  return std::unexpected("no SaT copy loads: " + sat_join(errors));
}

}  // namespace kavrel::asr::stream
