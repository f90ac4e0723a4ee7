/*
 * Shared groundwork for the recognizer families, in two halves. One half wraps the sherpa-onnx C
 * calls: blank configurations, feeding samples, reading results and releasing each handle or JSON
 * string through the same function table it came from. The other half inspects tokens files, BPE
 * vocabularies and model metadata ahead of time and reports problems as text, because the library
 * would end the process on them. tokens_match_model builds on tokens_file_ids, and
 * hotword_unit_problem ends in bpe_vocab_problem, so each file format is judged in one place.
 */
#include "engine/asr/recognizers/sherpa_common.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/inference/ort/model_metadata.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr {

std::optional<std::string> c_string(std::string_view text) {
  // A C string ends at its first NUL, so a text with one inside would reach the library silently
  // shortened.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string{text};
}

std::string file_name_of(std::string_view path) {
  return std::filesystem::path{path}.filename().string();
}

ParsedResult offline_transcribe(const inference::SherpaOfflineApi& api, const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer,
                                int sample_rate, std::span<const float> samples) {
  // This start value is also the answer when no stream can be made or the library returns no JSON:
  // empty text, NaN and no details.
  ParsedResult parsed{{}, std::nanf(""), std::nullopt};
  const inference::sherpa::SherpaOnnxOfflineStream* stream = api.create_stream(recognizer);
  if (stream == nullptr) return parsed;
  // The library counts samples in 32-bit ints; longer buffers are cut (over 37 hours at 16 kHz).
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(samples.size(), INT32_MAX));
  api.accept_waveform(stream, sample_rate, samples.data(), n);
  api.decode(recognizer, stream);
  if (const char* json = api.result_json(stream)) {
    // parse_result copies what it keeps into its own strings, so the JSON can be released right
    // afterwards.
    parsed = parse_result(json);
    api.destroy_result_json(json);
  }
  api.destroy_stream(stream);
  return parsed;
}

std::optional<ParsedResult> online_result(const inference::SherpaOnlineApi& api, const inference::sherpa::SherpaOnnxOnlineRecognizer* recognizer,
                                          const inference::sherpa::SherpaOnnxOnlineStream* stream) {
  const char* json = api.result_json(recognizer, stream);
  if (json == nullptr) return std::nullopt;
  ParsedResult parsed = parse_result(json);
  api.destroy_result_json(json);
  return parsed;
}

std::string OnlineRecognizerError::text() const {
  switch (kind) {
    case Kind::ModelFilesNotFound: return "Model files not found: " + message;
    case Kind::CreateRecognizer: return "Failed to create online recognizer: " + message;
    case Kind::CreateStream: return "Failed to create online stream";
    case Kind::InvalidPath: return "Invalid path: " + message;
  }
  // Reached only if kind holds a value outside the enumeration.
  return message;
}

// The stream goes before the recognizer it belongs to. Null checks allow for an object whose setup
// stopped halfway; a derived class must have set api_ by the time either handle is non-null.
OnlineStreamOwner::~OnlineStreamOwner() {
  if (stream_ != nullptr) api_->destroy_stream(stream_);
  if (recognizer_ != nullptr) api_->destroy_recognizer(recognizer_);
}

void OnlineStreamOwner::input_finished() {
  if (stream_ != nullptr) api_->input_finished(stream_);
}

// Without a stream this answers false, so a loop that decodes while ready ends at once after the
// stream is lost.
bool OnlineStreamOwner::is_ready() const { return stream_ != nullptr && api_->is_ready(recognizer_, stream_) != 0; }

void OnlineStreamOwner::decode_step() {
  if (stream_ != nullptr) api_->decode(recognizer_, stream_);
}

inference::sherpa::SherpaOnnxOnlineRecognizerConfig blank_online_config() {
  // Value initialization leaves every pointer null and every number zero. The assignments below
  // then replace the null texts with empty strings, so a text field added to the structure needs a
  // line here too.
  inference::sherpa::SherpaOnnxOnlineRecognizerConfig config{};
  config.model_config.transducer = {"", "", ""};
  config.model_config.paraformer = {"", ""};
  config.model_config.zipformer2_ctc = {""};
  config.model_config.nemo_ctc = {""};
  config.model_config.t_one_ctc = {""};
  config.model_config.tokens = "";
  config.model_config.provider = "";
  config.model_config.model_type = "";
  config.model_config.modeling_unit = "";
  config.model_config.bpe_vocab = "";
  config.model_config.tokens_buf = "";
  config.decoding_method = "";
  config.hotwords_file = "";
  config.ctc_fst_decoder_config = {"", 0};
  config.rule_fsts = "";
  config.rule_fars = "";
  config.hotwords_buf = "";
  config.hr = {"", "", ""};
  return config;
}

inference::sherpa::SherpaOnnxOfflineRecognizerConfig blank_offline_config(std::int32_t sample_rate) {
  inference::sherpa::SherpaOnnxOfflineRecognizerConfig config{};  // every other model file: null, numbers 0
  config.feat_config = {sample_rate, 80};
  config.model_config.debug = 0;
  config.max_active_paths = 8;
  config.hr = {"", "", ""};
  return config;
}

void online_accept(const inference::SherpaOnlineApi& api, const inference::sherpa::SherpaOnnxOnlineStream* stream, std::int32_t sample_rate,
                   std::span<const float> samples) {
  // An empty span makes no library call at all. Each pass drops what it handed over, so the blocks
  // follow each other without gap or overlap.
  while (!samples.empty()) {
    const std::size_t n = std::min<std::size_t>(samples.size(), INT32_MAX);
    api.accept_waveform(stream, sample_rate, samples.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  }
}

std::expected<std::int64_t, std::string> tokens_file_ids(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) return std::unexpected("cannot read tokens file " + path);
  // A set makes line order and repeated ids irrelevant to the count below.
  std::set<std::int64_t> ids;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::istringstream stream{line};
    std::vector<std::string> fields;
    // Splitting on white space also swallows a trailing carriage return, so files with Windows
    // line ends parse the same.
    for (std::string field; stream >> field;) fields.push_back(field);
    if (fields.empty()) continue;
    const std::string& last = fields.back();
    std::int64_t id = -1;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), id);
    // The whole last field must be a number: "12a" stops from_chars before the end and is refused,
    // as are negative and overflowing ids. The symbol itself is not examined.
    if (fields.size() > 2 || ec != std::errc{} || end != last.data() + last.size() || id < 0) {
      return std::unexpected("tokens file " + path + " line " + std::to_string(number) +
                             " is not a symbol and an id");
    }
    ids.insert(id);
  }
  // Counts up to the first gap: ids 0, 1 and 3 give 2, and an empty file gives 0.
  std::int64_t covered = 0;
  while (ids.contains(covered)) ++covered;
  return covered;
}

namespace {

bool names_blank_symbol(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields{line};
    std::string symbol;
    // Only the first field counts, so the blank symbol is found whatever its id or position in the
    // file.
    if ((fields >> symbol) && (symbol == "<blk>" || symbol == "<eps>" || symbol == "<blank>")) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> tokens_match_model(const std::string& tokens,
                                                    std::initializer_list<VocabularyFile> models,
                                                    bool needs_blank) {
  // Ends as the largest vocabulary among the models, with widest naming its file for the error
  // text. It stays 0 when no model states a size, and then the coverage test below cannot fail.
  std::int64_t vocabulary = 0;
  std::string widest;
  for (const auto& [model, output_width] : models) {
    auto metadata = inference::read_model_metadata(*model);
    if (!metadata) return std::unexpected(metadata.error());
    std::int64_t declared = 0;
    if (auto it = metadata->custom.find("vocab_size"); it != metadata->custom.end()) {
      const std::string& text = it->second;
      // Text that does not start with a number leaves declared at 0, as if the key were absent.
      std::from_chars(text.data(), text.data() + text.size(), declared);
    }
    if (output_width && !metadata->outputs.empty() && !metadata->outputs.front().shape.empty()) {
      // The larger of the metadata and the output width wins. A zero or negative dimension cannot
      // raise the vocabulary.
      declared = std::max(declared, metadata->outputs.front().shape.back());
    }
    if (declared > vocabulary) vocabulary = declared, widest = *model;
  }
  auto ids = tokens_file_ids(tokens);
  if (!ids) return std::unexpected(ids.error());
  // With a vocabulary of 500 the file must cover ids 0 to 499. If id 499 is missing, *ids is 499
  // and the message names 499 as the highest emitted id.
  if (*ids < vocabulary) {
    return std::unexpected("tokens file " + tokens + " names the first " + std::to_string(*ids) + " token ids but " +
                           widest + " emits ids up to " + std::to_string(vocabulary - 1) +
                           ": the tokens file does not belong to this model");
  }
  if (needs_blank && !names_blank_symbol(tokens)) {
    return std::unexpected("tokens file " + tokens + " names no blank symbol (<blk>, <eps> or <blank>)");
  }
  return {};
}

namespace {

std::vector<std::string_view> required_keys(ModelRole role) {
  switch (role) {
    case ModelRole::StreamingTransducerEncoder:
      return {"model_type"};
    case ModelRole::TransducerDecoder:
      return {"vocab_size", "context_size"};
    case ModelRole::NemoCtc:
      return {"model_type", "vocab_size", "subsampling_factor", "normalize_type"};
  }
  // An empty list would mean that no key is demanded; the three roles above all return their own.
  return {};
}

// Keys a zipformer2 streaming encoder needs beyond its model type.
constexpr std::string_view kZipformer2Keys[] = {"encoder_dims",       "query_head_dims",  "value_head_dims",
                                                "num_heads",          "num_encoder_layers", "cnn_module_kernels",
                                                "left_context_len",   "T",                "decode_chunk_len"};

}  // namespace

std::expected<void, std::string> preflight_model(const std::string& path, ModelRole role) {
  if (auto ready = inference::shared_environment_ready(); !ready) {
    return std::unexpected("ONNX Runtime is not available: " + ready.error());
  }
  inference::SessionOptions options;
  // The session is opened just to read metadata and no inference runs on it, so one thread is
  // enough.
  options.intra_op_threads = 1;
  auto session = inference::Session::open(path, options);
  if (!session) return std::unexpected("model " + path + " cannot be opened: " + session.error().message);
  // Reads the metadata a role needs. A lookup the runtime fails is thrown as
  // the model's open error; a key the model lacks has no value.
  struct OpenError {
    std::string message;
  };
  // Throwing keeps two cases apart: an empty optional means the key is absent, an exception means
  // the read itself failed. The handlers at the end turn the exception into an error result, so it
  // does not leave this function.
  auto lookup = [&](std::string_view key) -> std::optional<std::string> {
    auto value = (*session)->custom_metadata(key);
    if (!value) throw OpenError{value.error()};
    return *value;
  };
  try {
    for (std::string_view key : required_keys(role)) {
      // Presence is what counts here: a key with an empty value passes this loop.
      if (!lookup(key)) return std::unexpected("model " + path + " lacks the metadata `" + std::string{key} + "`");
    }
    if (role == ModelRole::StreamingTransducerEncoder) {
      const std::string type = lookup("model_type").value_or("");
      // Every streaming model we ship is a Zipformer2; other encoder kinds need
      // metadata this check does not know, so they are refused rather than risked.
      if (type != "zipformer2") {
        return std::unexpected("model " + path + " is not a streaming Zipformer2 encoder (model_type `" + type + "`)");
      }
      // These keys are checked after the type, so a model of another kind is reported as such and
      // not as one with missing keys.
      for (std::string_view key : kZipformer2Keys) {
        if (!lookup(key)) return std::unexpected("model " + path + " lacks the metadata `" + std::string{key} + "`");
      }
    }
    if (role == ModelRole::NemoCtc) {
      const std::string type = lookup("model_type").value_or("");
      if (type != "EncDecCTCModelBPE" && type != "EncDecHybridRNNTCTCBPEModel" && type != "EncDecCTCModel") {
        return std::unexpected("model " + path + " is not a NeMo CTC model (model_type `" + type + "`)");
      }
    }
  } catch (const OpenError& e) {
    return std::unexpected("model " + path + " cannot be opened: " + e.message);
  } catch (const std::exception& e) {
    return std::unexpected("model " + path + " cannot be opened: " + e.what());
  }
  return {};
}

namespace {

bool bpe_unit(std::string_view modeling_unit) { return modeling_unit == "bpe" || modeling_unit == "cjkchar+bpe"; }

}  // namespace

std::optional<std::string> bpe_vocab_problem(std::string_view modeling_unit, std::string_view bpe_vocab) {
  std::error_code ec;
  // No result here means there is nothing to judge, not that the vocabulary was read. The
  // error_code overload makes an inaccessible path count as not a regular file instead of
  // throwing.
  if (!bpe_unit(modeling_unit) || bpe_vocab.empty() ||
      !std::filesystem::is_regular_file(std::filesystem::path{bpe_vocab}, ec)) {
    return std::nullopt;
  }
  std::ifstream in{std::filesystem::path{bpe_vocab}};
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream fields{line};
    std::string token, extra;
    float score = 0;
    // Exactly two fields are accepted, the second a number. A blank line fails the first read and
    // is reported, unlike in tokens_file_ids, which skips it.
    if (!(fields >> token >> score) || (fields >> extra)) {
      return "BPE vocabulary line " + std::to_string(lines) + " is not a token and a score";
    }
  }
  // A file that exists but cannot be opened also ends up here, since no line is read from it.
  if (lines == 0) return std::string{"the BPE vocabulary is empty or unreadable"};
  return std::nullopt;
}

std::optional<std::string> hotword_unit_problem(std::string_view modeling_unit, std::string_view bpe_vocab) {
  // These units need no BPE vocabulary, so bpe_vocab is not looked at.
  if (modeling_unit.empty() || modeling_unit == "cjkchar") return std::nullopt;
  if (!bpe_unit(modeling_unit)) return "modeling unit '" + std::string{modeling_unit} + "' cannot encode hotwords";
  std::error_code ec;
  if (bpe_vocab.empty() || !std::filesystem::is_regular_file(std::filesystem::path{bpe_vocab}, ec)) {
    return "modeling unit '" + std::string{modeling_unit} + "' needs a BPE vocabulary file";
  }
  return bpe_vocab_problem(modeling_unit, bpe_vocab);
}

SymbolCase symbol_table_case(const std::filesystem::path& table) {
  bool upper = false, lower = false;
  std::ifstream in{table};
  // Reading stops once both cases have been seen, since nothing further can change the answer from
  // Mixed.
  for (std::string line; std::getline(in, line) && !(upper && lower);) {
    std::istringstream fields{line};
    std::string symbol;
    // Bracketed symbols are skipped because the lower-case letters of "<blk>" would make an
    // upper-case table look mixed.
    if (!(fields >> symbol) || (symbol.size() > 2 && symbol.front() == '<' && symbol.back() == '>')) continue;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(symbol.data(), static_cast<int32_t>(symbol.size())));
    // Steps by code point, so a letter stored as a surrogate pair is tested once and whole. Digits
    // and Chinese characters set neither flag.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      const UChar32 c = u.char32At(i);
      upper = upper || u_isUUppercase(c);
      lower = lower || u_isULowercase(c);
    }
  }
  if (upper && lower) return SymbolCase::Mixed;
  if (upper) return SymbolCase::Upper;
  return lower ? SymbolCase::Lower : SymbolCase::Uncased;
}

std::string lower_cased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kavrel::asr
