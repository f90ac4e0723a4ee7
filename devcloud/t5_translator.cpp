#include "devcloud/t5_translator.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/encoder_decoder.h"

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
std::string primary_subtag(std::string_view code) {
  std::string out(code.substr(0, code.find_first_of("-_")));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The source a request names: English when it names none.
std::string source_code(std::string_view source) {
  return source.empty() || source == "auto" ? "en" : primary_subtag(source);
}

constexpr std::string_view kFromEnglish = "translation_en_to_";

}  // namespace

struct Translator::Impl {
  std::unique_ptr<runtime::Runtime> runtime;  // the translator's coroutines run on the calling thread
  mt::EncoderDecoderTranslator model;
  std::map<std::string, std::string> targets;  // "de" -> the target as the model's config names it
  std::function<void(std::string_view)> log;
  mutable std::mutex refused_mutex;
  mutable std::set<std::string> refused;  // "en>ja", logged once each

  // The model's code for the pair, none when it does not translate it.
  const std::string* target_of(std::string_view source, std::string_view target) const {
    if (source_code(source) != "en") return nullptr;
    auto it = targets.find(primary_subtag(target));
    return it == targets.end() ? nullptr : &it->second;
  }
};

Translator::Translator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Translator::~Translator() = default;

std::expected<std::shared_ptr<Translator>, std::string> Translator::load(const std::filesystem::path& dir,
                                                                         std::function<void(std::string_view)> log) {
  if (auto ready = onnxruntime_ready(); !ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);
  runtime::RuntimeOptions options;
  options.name = "devcloud-t5";
  options.worker_threads = 1;
  auto runtime = runtime::Runtime::create(std::move(options));
  if (!runtime) return std::unexpected(std::string("cannot start the translator's runtime"));
  impl->runtime = std::move(*runtime);
  impl->model.model_dir = dir;
  impl->model.max_decode_length = kMaxNewTokens;
  impl->model.num_threads = kThreads;

  auto loaded = impl->runtime->block_on_here(mt::encdec::load(impl->model));
  if (!loaded) return std::unexpected("the model's load did not finish: " + loaded.error().message);
  if (!*loaded) return std::unexpected(loaded->error().text());
  {
    auto engine = impl->model.engine->read_blocking();
    for (const auto& [task, prefix] : (*engine)->spec.prefixes) {
      if (task.starts_with(kFromEnglish)) impl->targets.emplace(primary_subtag(task.substr(kFromEnglish.size())),
                                                                task.substr(kFromEnglish.size()));
    }
  }
  if (impl->targets.empty()) {
    return std::unexpected((dir / "config.json").string() +
                           " names no translation (no task_specific_params translation_en_to_*)");
  }
  return std::shared_ptr<Translator>(new Translator(std::move(impl)));
}

std::expected<std::string, std::string> Translator::translate(std::string_view text, std::string_view source,
                                                              std::string_view target) const {
  const std::string* to = impl_->target_of(source, target);
  if (to == nullptr) {
    const std::string code = primary_subtag(target);
    return std::unexpected("the model translates en into " + targets() + " only, not " + source_code(source) +
                           " into " + (code.empty() ? std::string("\"\"") : code));
  }
  // The service takes longer texts than the translator's input cap (its session says how long):
  // the cap holds for each sentence, and a single sentence over it is refused.
  auto done = impl_->runtime->block_on_here(impl_->model.translate_text(
      std::string(text), "en", *to, mt::EncoderDecoderTranslator::InputCap::each_sentence));
  if (!done) return std::unexpected("the model failed: " + done.error().message);
  if (!*done) return std::unexpected("the model failed: " + done->error().text());
  return std::move((*done)->translation);
}

std::optional<std::string> Translator::translate_or_log(std::string_view text, std::string_view source,
                                                        std::string_view target) const {
  auto out = translate(text, source, target);
  if (out) return std::move(*out);
  if (impl_->log) {
    bool first = true;
    if (!translates(source, target)) {
      std::lock_guard lock(impl_->refused_mutex);
      first = impl_->refused.insert(source_code(source) + ">" + primary_subtag(target)).second;
    }
    if (first) impl_->log("translator: " + out.error());
  }
  return std::nullopt;
}

bool Translator::translates(std::string_view source, std::string_view target) const {
  return impl_->target_of(source, target) != nullptr;
}

std::string Translator::targets() const {
  std::string out;
  for (const auto& [code, name] : impl_->targets) out += (out.empty() ? "" : ", ") + code;
  return out;
}

}  // namespace kavrel::devcloud::t5
