#include "devcloud/t5_translator.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/inference/model_pairs.h"

namespace kavrel::devcloud::t5 {

namespace {

// The process's ONNX Runtime, loaded once and never closed: the one the process already has
// when something else loaded it, else $ORT_DYLIB_PATH, else the build's.
std::expected<void, std::string> onnxruntime_ready() {
  const auto loaded = inference::runtime::loaded_onnx_runtime();
  const std::string path = loaded ? loaded->string() : inference::onnxruntime_library_path(KAVREL_DEVCLOUD_ONNXRUNTIME);
  auto runtime = inference::init_onnxruntime_from(path);
  if (!runtime) return std::unexpected("cannot open ONNX Runtime " + path + ": " + runtime.error().message);
  return {};
}

// "de-DE" -> "de".
std::string primary_subtag(std::string_view code) { return mt::pairs::primary_code(code); }

// The source a request names: English when it names none.
std::string source_code(std::string_view source) {
  const std::string code = primary_subtag(source);
  return code.empty() ? "en" : code;
}

// One loaded folder and the pairs its config.json names, as the engine reads them
// (mt::pairs::served_pairs): the codes its task prefixes are looked up by.
struct Model {
  mt::EncoderDecoderTranslator translator;
  std::vector<mt::pairs::Pair> pairs;
};

}  // namespace

struct Translator::Impl {
  std::unique_ptr<runtime::Runtime> runtime;  // the translators' coroutines run on the calling thread
  std::vector<Model> models;
  std::function<void(std::string_view)> log;
  mutable std::mutex refused_mutex;
  mutable std::set<std::string> refused;  // "en>ja", logged once each

  // The first model that translates the pair directly, with the pair as its config names it.
  std::pair<const Model*, const mt::pairs::Pair*> direct(std::string_view source, std::string_view target) const {
    const mt::pairs::Pair wanted{source_code(source), primary_subtag(target)};
    for (const Model& m : models) {
      if (auto it = std::ranges::find(m.pairs, wanted); it != m.pairs.end()) return {&m, &*it};
    }
    return {nullptr, nullptr};
  }
  // Offered as the engine offers it, by the pairs measured with the model into English there is.
  bool through_english(std::string_view source, std::string_view target) const {
    if (!mt::pairs::through_english_by_any(source_code(source), target)) return false;
    if (direct(source, target).first || !direct("en", target).first) return false;
    const Model* into_english = direct(source, "en").first;
    return into_english &&
           mt::pairs::through_english(source_code(source), target,
                                      mt::pairs::into_english_kind(into_english->translator.model_dir));
  }

  std::expected<Scored, std::string> run(const Model& m, const mt::pairs::Pair& pair, std::string_view text) const {
    // The service takes longer texts than the translator's input cap (its session says how long):
    // the cap holds for each sentence, and a single sentence over it is refused.
    auto done = runtime->block_on_here(m.translator.translate_text(
        std::string(text), pair.source, pair.target, mt::EncoderDecoderTranslator::InputCap::each_sentence));
    if (!done) return std::unexpected("the model failed: " + done.error().message);
    if (!*done) return std::unexpected("the model failed: " + done->error().text());
    // Nothing for a text that holds words (the model stopped at once) is no translation.
    if ((*done)->translation.find_first_not_of(" \t\r\n") == std::string::npos &&
        text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return std::unexpected(std::string("the model gave no translation"));
    }
    return Scored{std::move((*done)->translation), (*done)->confidence};
  }
};

Translator::Translator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Translator::~Translator() = default;

std::expected<std::shared_ptr<Translator>, std::string> Translator::load(const std::filesystem::path& dir,
                                                                         std::function<void(std::string_view)> log) {
  return load(std::vector<std::filesystem::path>{dir}, std::move(log));
}

std::expected<std::shared_ptr<Translator>, std::string> Translator::load(const std::vector<std::filesystem::path>& dirs,
                                                                         std::function<void(std::string_view)> log) {
  if (dirs.empty()) return std::unexpected(std::string("no translation model folder"));
  if (auto ready = onnxruntime_ready(); !ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);
  runtime::RuntimeOptions options;
  options.name = "devcloud-t5";
  options.worker_threads = 1;
  auto runtime = runtime::Runtime::create(std::move(options));
  if (!runtime) return std::unexpected(std::string("cannot start the translator's runtime"));
  impl->runtime = std::move(*runtime);

  for (const auto& dir : dirs) {
    Model m;
    m.translator.model_dir = dir;
    m.translator.max_decode_length = kMaxNewTokens;
    m.translator.num_threads = kThreads;
    auto loaded = impl->runtime->block_on_here(mt::encdec::load(m.translator));
    if (!loaded) return std::unexpected("the model's load did not finish: " + loaded.error().message);
    if (!*loaded) return std::unexpected(loaded->error().text());
    // The pairs the engine's own reading of the folder gives: the same as the on-device service's.
    if (auto served = mt::pairs::served_pairs(dir)) m.pairs = std::move(*served);
    // As on the player's computer: the translator out of English decodes short lines with beams.
    if (!m.pairs.empty() && std::ranges::all_of(m.pairs, [](const mt::pairs::Pair& p) { return p.source == "en"; })) {
      m.translator.num_beams = mt::encdec::kShortLineBeams;
      m.translator.beams_up_to_input_tokens = mt::encdec::kShortLineTokens;
    }
    if (m.pairs.empty()) {
      return std::unexpected((dir / "config.json").string() +
                             " names no translation (no task_specific_params translation_*_to_*)");
    }
    impl->models.push_back(std::move(m));
  }
  return std::shared_ptr<Translator>(new Translator(std::move(impl)));
}

std::expected<std::string, std::string> Translator::translate(std::string_view text, std::string_view source,
                                                              std::string_view target) const {
  auto scored = translate_scored(text, source, target);
  if (!scored) return std::unexpected(std::move(scored.error()));
  return std::move(scored->text);
}

std::expected<Scored, std::string> Translator::translate_scored(std::string_view text, std::string_view source,
                                                                std::string_view target) const {
  if (const auto [model, pair] = impl_->direct(source, target); model) return impl_->run(*model, *pair, text);
  if (impl_->through_english(source, target)) {
    const auto [into, into_pair] = impl_->direct(source, "en");
    const auto [out_of, out_pair] = impl_->direct("en", target);
    auto english = impl_->run(*into, *into_pair, text);
    if (!english) return english;
    auto out = impl_->run(*out_of, *out_pair, english->text);
    if (out) out->confidence = std::min(out->confidence, english->confidence);
    return out;
  }
  const std::string code = primary_subtag(target);
  return std::unexpected("the models translate " + pairs() + " only, not " + source_code(source) + " into " +
                         (code.empty() ? std::string("\"\"") : code));
}

std::expected<std::string, std::string> Translator::translate_or_log(std::string_view text, std::string_view source,
                                                                     std::string_view target) const {
  auto scored = translate_scored_or_log(text, source, target);
  if (!scored) return std::unexpected(std::move(scored.error()));
  return std::move(scored->text);
}

std::expected<Scored, std::string> Translator::translate_scored_or_log(std::string_view text, std::string_view source,
                                                                       std::string_view target) const {
  auto out = translate_scored(text, source, target);
  if (out) return out;
  if (impl_->log) {
    bool first = true;
    if (!translates(source, target)) {
      std::lock_guard lock(impl_->refused_mutex);
      first = impl_->refused.insert(source_code(source) + ">" + primary_subtag(target)).second;
    }
    if (first) impl_->log("translator: " + out.error());
  }
  return out;
}

bool Translator::translates(std::string_view source, std::string_view target) const {
  return impl_->direct(source, target).first != nullptr || impl_->through_english(source, target);
}

std::string Translator::targets() const {
  std::set<std::string> codes;
  for (const Model& m : impl_->models) {
    for (const auto& pair : m.pairs) {
      if (pair.source == "en") codes.insert(pair.target);
    }
  }
  std::string out;
  for (const auto& code : codes) out += (out.empty() ? "" : ", ") + code;
  return out;
}

std::vector<std::pair<std::string, std::string>> Translator::offered_pairs() const {
  std::set<std::string> codes;
  for (const Model& m : impl_->models) {
    for (const auto& pair : m.pairs) {
      codes.insert(pair.source);
      codes.insert(pair.target);
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& source : codes) {
    for (const auto& target : codes) {
      if (source != target && translates(source, target)) out.emplace_back(source, target);
    }
  }
  return out;
}

std::string Translator::pairs() const {
  std::string out;
  for (const Model& m : impl_->models) {
    for (const auto& pair : m.pairs) out += (out.empty() ? "" : ", ") + pair.source + ">" + pair.target;
  }
  return out;
}

}  // namespace kavrel::devcloud::t5
