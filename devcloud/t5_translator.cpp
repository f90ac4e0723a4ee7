#include "devcloud/t5_translator.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <sentencepiece_processor.h>

#include "core/text/sentences.h"
#include "core/text/white_space.h"

namespace kavrel::devcloud::t5 {

namespace {

// ONNX Runtime, opened once and never closed (it cannot be unloaded cleanly): the one the
// process already has when something else loaded it, else $ORT_DYLIB_PATH, else the build's.
std::expected<const Ort::Env*, std::string> t5_runtime() {
  static std::mutex mutex;
  static const Ort::Env* env = nullptr;
  std::lock_guard lock(mutex);
  if (env != nullptr) return env;
  const char* variable = std::getenv("ORT_DYLIB_PATH");
  const std::string path = variable != nullptr && *variable != '\0' ? variable : KAVREL_DEVCLOUD_ONNXRUNTIME;
  void* library = dlopen("libonnxruntime.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return std::unexpected("cannot open ONNX Runtime " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_api_base != nullptr ? get_api_base() : nullptr;
  if (base == nullptr) return std::unexpected(path + " is not ONNX Runtime (no OrtGetApiBase)");
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return std::unexpected("ONNX Runtime " + std::string(base->GetVersionString()) + " at " + path +
                           " lacks API version " + std::to_string(ORT_API_VERSION));
  }
  Ort::InitApi(api);
  try {
    // Never deleted: the runtime stays loaded until the process ends.
    env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "devcloud-t5");
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string("cannot create the ONNX Runtime environment: ") + e.what());
  }
  return env;
}

// "de-DE" -> "de".
std::string primary_subtag(std::string_view code) {
  std::string out(code.substr(0, code.find_first_of("-_")));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Graph {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  bool has_input(std::string_view name) const { return std::ranges::find(inputs, name) != inputs.end(); }
  bool has_output(std::string_view name) const { return std::ranges::find(outputs, name) != outputs.end(); }
};

std::expected<Graph, std::string> load_graph(const Ort::Env& env, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(file.string() + " is missing");
  Graph g;
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(kThreads);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    g.session = std::make_unique<Ort::Session>(env, file.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < g.session->GetInputCount(); ++i)
      g.inputs.emplace_back(g.session->GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < g.session->GetOutputCount(); ++i)
      g.outputs.emplace_back(g.session->GetOutputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < g.outputs.size(); ++i) {
      if (g.outputs[i] != "logits") continue;
      const auto type = g.session->GetOutputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType();
      if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(file.string() + ": logits are not 32-bit floats (element type " +
                               std::to_string(static_cast<int>(type)) + ")");
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(file.string() + ": " + e.what());
  }
  return g;
}

std::expected<void, std::string> require(const Graph& g, const std::filesystem::path& file,
                                         std::initializer_list<std::string_view> inputs,
                                         std::initializer_list<std::string_view> outputs) {
  for (auto name : inputs)
    if (!g.has_input(name)) return std::unexpected(file.string() + " has no input \"" + std::string(name) + "\"");
  for (auto name : outputs)
    if (!g.has_output(name)) return std::unexpected(file.string() + " has no output \"" + std::string(name) + "\"");
  return {};
}

constexpr std::string_view kPast = "past_key_values.";
constexpr std::string_view kPresent = "present.";

// Runs `g` on the named values; the outputs in g.outputs' order.
std::vector<Ort::Value> run_graph(const Graph& g, const std::map<std::string, const OrtValue*>& named) {
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (const auto& name : g.inputs) {
    auto it = named.find(name);
    if (it == named.end()) throw std::runtime_error("no value for the model input \"" + name + "\"");
    in_names.push_back(name.c_str());
    in_values.push_back(it->second);
  }
  std::vector<const char*> out_names;
  for (const auto& name : g.outputs) out_names.push_back(name.c_str());
  std::vector<OrtValue*> out_values(out_names.size(), nullptr);
  Ort::ThrowOnError(Ort::GetApi().Run(*g.session, nullptr, in_names.data(), in_values.data(), in_names.size(),
                                      out_names.data(), out_names.size(), out_values.data()));
  std::vector<Ort::Value> out;
  out.reserve(out_values.size());
  for (OrtValue* v : out_values) out.emplace_back(v);
  return out;
}

}  // namespace

struct Translator::Impl {
  Graph encoder, decoder, decoder_with_past;
  sentencepiece::SentencePieceProcessor tokenizer;
  std::map<std::string, std::string> prefixes;  // target -> "translate English to German: "
  std::int64_t decoder_start = 0;
  std::int64_t eos = 1;
  std::function<void(std::string_view)> log;
  mutable std::mutex refused_mutex;
  mutable std::set<std::string> refused;  // "en>ja", logged once each

  std::string run(const std::string& input) const;
};

std::string Translator::Impl::run(const std::string& input) const {
  std::vector<int> pieces;
  if (const auto status = tokenizer.Encode(input, &pieces); !status.ok())
    throw std::runtime_error("cannot tokenize the text: " + status.ToString());
  std::vector<std::int64_t> ids(pieces.begin(), pieces.end());
  ids.push_back(eos);
  const std::vector<std::int64_t> mask(ids.size(), 1);
  const std::array<std::int64_t, 2> source_shape{1, static_cast<std::int64_t>(ids.size())};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto ids_value = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), source_shape.data(), 2);
  auto mask_value =
      Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(mask.data()), mask.size(), source_shape.data(), 2);

  auto encoded = run_graph(encoder, {{"input_ids", ids_value}, {"attention_mask", mask_value}});
  const auto hidden_at = std::ranges::find(encoder.outputs, "last_hidden_state") - encoder.outputs.begin();
  const OrtValue* hidden = encoded[static_cast<std::size_t>(hidden_at)];

  // The caches by their name after "present." / "past_key_values.": "0.decoder.key".
  std::map<std::string, Ort::Value> caches;
  std::vector<std::int64_t> produced;
  std::int64_t last = decoder_start;
  const std::array<std::int64_t, 2> step_shape{1, 1};
  for (std::size_t step = 0; step < kMaxNewTokens; ++step) {
    auto token = Ort::Value::CreateTensor<std::int64_t>(memory, &last, 1, step_shape.data(), 2);
    std::map<std::string, const OrtValue*> named{
        {"input_ids", token}, {"encoder_attention_mask", mask_value}, {"encoder_hidden_states", hidden}};
    for (const auto& [name, value] : caches) named.emplace(std::string(kPast) + name, value);
    const Graph& graph = step == 0 ? decoder : decoder_with_past;
    auto outputs = run_graph(graph, named);
    std::int64_t best = 0;
    for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
      const std::string& name = graph.outputs[i];
      if (name == "logits") {
        const auto shape = outputs[i].GetTensorTypeAndShapeInfo().GetShape();
        if (shape.size() != 3 || shape[1] < 1 || shape[2] < 1)
          throw std::runtime_error("the decoder's logits are not [1, steps, vocabulary]");
        const float* row = outputs[i].GetTensorData<float>() + (shape[1] - 1) * shape[2];
        best = std::max_element(row, row + shape[2]) - row;
      } else if (name.starts_with(kPresent)) {
        caches.insert_or_assign(name.substr(kPresent.size()), std::move(outputs[i]));
      }
    }
    if (best == eos) break;
    produced.push_back(best);
    last = best;
  }
  // Ids past the tokenizer's pieces (the model's sentinel tokens) have no text.
  std::vector<int> text_ids;
  for (auto id : produced)
    if (id != eos && id >= 0 && id < tokenizer.GetPieceSize()) text_ids.push_back(static_cast<int>(id));
  std::string text;
  if (const auto status = tokenizer.Decode(text_ids, &text); !status.ok())
    throw std::runtime_error("cannot turn the tokens into text: " + status.ToString());
  // An unknown piece first or last is written with a space around it (" ⁇ ffnen"): the answer
  // carries none at its ends.
  return std::string(text::trim_white_space(text));
}

Translator::Translator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Translator::~Translator() = default;

std::expected<std::shared_ptr<Translator>, std::string> Translator::load(const std::filesystem::path& dir,
                                                                         std::function<void(std::string_view)> log) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(dir.string() + " is not a folder");
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);

  const auto config_file = dir / "config.json";
  std::ifstream config_in(config_file);
  if (!config_in) return std::unexpected(config_file.string() + " is missing");
  std::stringstream config_text;
  config_text << config_in.rdbuf();
  const auto config = nlohmann::json::parse(config_text.str(), nullptr, false);
  if (!config.is_object()) return std::unexpected(config_file.string() + " is not a JSON object");
  for (const auto* key : {"decoder_start_token_id", "eos_token_id"})
    if (!config.contains(key) || !config[key].is_number_integer())
      return std::unexpected(config_file.string() + " has no integer \"" + key + "\"");
  impl->decoder_start = config["decoder_start_token_id"].get<std::int64_t>();
  impl->eos = config["eos_token_id"].get<std::int64_t>();
  if (auto tasks = config.find("task_specific_params"); tasks != config.end() && tasks->is_object()) {
    constexpr std::string_view kTask = "translation_en_to_";
    for (const auto& [task, params] : tasks->items()) {
      if (!task.starts_with(kTask) || !params.is_object() || !params.contains("prefix") || !params["prefix"].is_string())
        continue;
      impl->prefixes[primary_subtag(task.substr(kTask.size()))] = params["prefix"].get<std::string>();
    }
  }
  if (impl->prefixes.empty())
    return std::unexpected(config_file.string() + " names no translation (no task_specific_params translation_en_to_*)");

  const auto spiece = dir / "spiece.model";
  if (!std::filesystem::is_regular_file(spiece, ec)) return std::unexpected(spiece.string() + " is missing");
  if (const auto status = impl->tokenizer.Load(spiece.string()); !status.ok())
    return std::unexpected(spiece.string() + ": " + status.ToString());

  auto env = t5_runtime();
  if (!env) return std::unexpected(env.error());
  struct Part {
    Graph* graph;
    const char* file;
  };
  for (auto [graph, file] : {Part{&impl->encoder, "encoder_model.onnx"}, Part{&impl->decoder, "decoder_model.onnx"},
                             Part{&impl->decoder_with_past, "decoder_with_past_model.onnx"}}) {
    auto loaded = load_graph(**env, dir / file);
    if (!loaded) return std::unexpected(loaded.error());
    *graph = std::move(*loaded);
  }
  if (auto ok = require(impl->encoder, dir / "encoder_model.onnx", {"input_ids", "attention_mask"}, {"last_hidden_state"}); !ok)
    return std::unexpected(ok.error());
  if (auto ok = require(impl->decoder, dir / "decoder_model.onnx",
                        {"input_ids", "encoder_attention_mask", "encoder_hidden_states"}, {"logits"});
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = require(impl->decoder_with_past, dir / "decoder_with_past_model.onnx", {"input_ids"}, {"logits"}); !ok)
    return std::unexpected(ok.error());
  // Every cache the later steps take is one the step before gives: the first step's
  // presents, then the later steps' own (decoder) and the first step's (encoder) again.
  for (const auto& name : impl->decoder_with_past.inputs) {
    if (!name.starts_with(kPast)) continue;
    const std::string present = std::string(kPresent) + name.substr(kPast.size());
    if (!impl->decoder.has_output(present))
      return std::unexpected((dir / "decoder_model.onnx").string() + " has no output \"" + present + "\" for \"" + name +
                             "\" of decoder_with_past_model.onnx");
  }
  return std::shared_ptr<Translator>(new Translator(std::move(impl)));
}

std::expected<std::string, std::string> Translator::translate(std::string_view text, std::string_view source,
                                                              std::string_view target) const {
  const std::string from = source.empty() || source == "auto" ? "en" : primary_subtag(source);
  const std::string to = primary_subtag(target);
  auto prefix = impl_->prefixes.find(to);
  if (from != "en" || prefix == impl_->prefixes.end()) {
    return std::unexpected("the model translates en into " + targets() + " only, not " + from + " into " +
                           (to.empty() ? std::string("\"\"") : to));
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string();
  try {
    std::string out;
    for (std::string_view sentence : text::split_sentences(text)) {
      std::string translated = impl_->run(prefix->second + std::string(sentence));
      if (translated.empty()) continue;
      if (!out.empty()) out.push_back(' ');
      out += translated;
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the model failed: ") + e.what());
  }
}

std::optional<std::string> Translator::translate_or_log(std::string_view text, std::string_view source,
                                                        std::string_view target) const {
  const std::string from = source.empty() || source == "auto" ? "en" : primary_subtag(source);
  const std::string to = primary_subtag(target);
  const bool pair_known = translates(source, target);
  auto out = translate(text, source, target);
  if (out) return std::move(*out);
  if (impl_->log) {
    bool first = true;
    if (!pair_known) {
      std::lock_guard lock(impl_->refused_mutex);
      first = impl_->refused.insert(from + ">" + to).second;
    }
    if (first) impl_->log("translator: " + out.error());
  }
  return std::nullopt;
}

bool Translator::translates(std::string_view source, std::string_view target) const {
  const std::string from = source.empty() || source == "auto" ? "en" : primary_subtag(source);
  return from == "en" && impl_->prefixes.contains(primary_subtag(target));
}

std::string Translator::targets() const {
  std::string out;
  for (const auto& [code, prefix] : impl_->prefixes) out += (out.empty() ? "" : ", ") + code;
  return out;
}

}  // namespace kavrel::devcloud::t5
