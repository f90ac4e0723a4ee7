#include "engine/asr/recognizers/whisper_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "core/text/white_space.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr::whisper {
namespace {

// The most tokens Whisper samples for one window is half its text context; a
// short utterance is allowed far fewer: a generous rate of tokens a second of
// audio (fast speech in a language of short tokens stays well under it).
constexpr double kTokensPerSecond = 20.0;
constexpr std::size_t kTokensFloor = 10;
// The temperatures a looping decode is retried at, each sampled with its own fixed seed.
constexpr std::array<float, 5> kRetryTemperatures = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
constexpr std::uint32_t kSeed = 0x5eed'0001;

std::vector<std::int64_t> integer_list(std::string_view text) {
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text::trim_white_space(text.substr(0, comma));
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec == std::errc{} && end == item.data() + item.size()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> text_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.emplace_back(text::trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// log(sum(exp(row))) over the finite entries.
double log_sum_exp(std::span<const float> row) {
  float top = -std::numeric_limits<float>::infinity();
  for (const float v : row) top = std::max(top, v);
  if (!std::isfinite(top)) return top;
  double sum = 0;
  for (const float v : row) sum += std::exp(static_cast<double>(v - top));
  return top + std::log(sum);
}

}  // namespace

float compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0f;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) != Z_OK ||
      size == 0) {
    return 0.0f;
  }
  return static_cast<float>(text.size()) / static_cast<float>(size);
}

std::vector<std::string> prompt_phrases(std::string_view hotwords) {
  std::vector<std::string> phrases;
  while (!hotwords.empty()) {
    const auto newline = hotwords.find('\n');
    std::string_view line = text::trim_white_space(hotwords.substr(0, newline));
    hotwords.remove_prefix(newline == std::string_view::npos ? hotwords.size() : newline + 1);
    if (const auto colon = line.rfind(" :"); colon != std::string_view::npos && is_number(line.substr(colon + 2))) {
      line = text::trim_white_space(line.substr(0, colon));
    }
    if (!line.empty()) phrases.emplace_back(line);
  }
  return phrases;
}

std::string prompt_text(std::string_view hotwords) {
  std::string joined;
  for (const auto& phrase : prompt_phrases(hotwords)) {
    if (!joined.empty()) joined += ", ";
    joined += phrase;
  }
  return joined;
}

namespace {

// Words split at white space, each with its form for comparing: ASCII letters
// lower-cased and the ASCII punctuation around it dropped.
struct Words {
  std::vector<std::string_view> written;
  std::vector<std::string> compared;
};

std::string compared_form(std::string_view word) {
  auto punctuation = [](char c) { return static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c)); };
  while (!word.empty() && punctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && punctuation(word.back())) word.remove_suffix(1);
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Words split_words(std::string_view text) {
  Words words;
  while (true) {
    const auto start = text.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = std::min(text.find_first_of(" \t\n\r"), text.size());
    words.written.push_back(text.substr(0, end));
    words.compared.push_back(compared_form(text.substr(0, end)));
    text.remove_prefix(end);
  }
  return words;
}

// Which of `words` belong to one of the vocabulary's phrases spelt whole ("Skarn's" holds "Skarn").
std::vector<bool> phrase_words(const Words& words, const Vocabulary& vocabulary) {
  std::vector<bool> named(words.compared.size(), false);
  std::vector<std::string_view> stems(words.compared.begin(), words.compared.end());
  for (auto& stem : stems) {
    for (const std::string_view suffix : {"'s", "\u2019s"}) {
      if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
    }
  }
  for (const auto& phrase : vocabulary.phrases()) {
    const std::size_t n = phrase.size();
    for (std::size_t i = 0; i + n <= stems.size(); ++i) {
      if (std::equal(phrase.begin(), phrase.end(), stems.begin() + static_cast<std::ptrdiff_t>(i))) {
        std::fill_n(named.begin() + static_cast<std::ptrdiff_t>(i), n, true);
      }
    }
  }
  return named;
}

}  // namespace

Vocabulary::Vocabulary(std::string_view hotwords) {
  for (const auto& phrase : prompt_phrases(hotwords)) {
    Words words = split_words(phrase);
    if (words.compared.empty() || std::ranges::any_of(words.compared, &std::string::empty)) continue;
    phrases_.push_back(std::move(words.compared));
  }
}

std::string keep_vocabulary_words(std::string_view plain, std::string_view prompted, const Vocabulary& vocabulary) {
  const Words a = split_words(plain), b = split_words(prompted);
  // The prompted words that belong to a phrase of the vocabulary, and the plain ones.
  const std::vector<bool> named = phrase_words(b, vocabulary), named_plain = phrase_words(a, vocabulary);
  if (std::ranges::none_of(named, std::identity{})) return std::string(text::trim_white_space(plain));

  // Word-level edit distance, then the alignment walked from the start: equal
  // words are kept, each stretch between two of them is a difference.
  const std::size_t n = a.compared.size(), m = b.compared.size();
  std::vector<std::size_t> cost((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return cost[i * (m + 1) + j]; };
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      if (i == n || j == m) {
        at(i, j) = (n - i) + (m - j);
      } else {
        at(i, j) = std::min({at(i + 1, j) + 1, at(i, j + 1) + 1,
                             at(i + 1, j + 1) + (a.compared[i] == b.compared[j] ? 0 : 1)});
      }
    }
  }
  std::vector<std::string_view> out;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a.compared[i] == b.compared[j] && at(i, j) == at(i + 1, j + 1)) {
      // A word of a phrase in the vocabulary's spelling ("iron veil" -> "Iron Vale").
      out.push_back(named[j] ? b.written[j] : a.written[i]);
      ++i, ++j;
      continue;
    }
    // One stretch of differences: up to the next pair of equal words the alignment keeps.
    const std::size_t i0 = i, j0 = j;
    while (i < n || j < m) {
      if (i < n && j < m && a.compared[i] == b.compared[j] && at(i, j) == at(i + 1, j + 1)) break;
      if (i < n && j < m && at(i, j) == at(i + 1, j + 1) + 1) {
        ++i, ++j;
      } else if (i < n && at(i, j) == at(i + 1, j) + 1) {
        ++i;
      } else {
        ++j;
      }
    }
    // Taken where it spells a phrase that the plain words there do not.
    const bool take = std::any_of(named.begin() + static_cast<std::ptrdiff_t>(j0),
                                  named.begin() + static_cast<std::ptrdiff_t>(j), std::identity{}) &&
                      std::none_of(named_plain.begin() + static_cast<std::ptrdiff_t>(i0),
                                   named_plain.begin() + static_cast<std::ptrdiff_t>(i), std::identity{});
    if (take) {
      out.insert(out.end(), b.written.begin() + static_cast<std::ptrdiff_t>(j0),
                 b.written.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      out.insert(out.end(), a.written.begin() + static_cast<std::ptrdiff_t>(i0),
                 a.written.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::string text;
  for (const auto word : out) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::optional<std::size_t> repeated_tail(std::span<const std::int64_t> tokens) {
  const std::size_t size = tokens.size();
  for (std::size_t n = 1; 2 * n <= size; ++n) {
    // A word said over and over is a loop only after many copies; a phrase after a few.
    const std::size_t needed = n == 1 ? 10 : n <= 4 ? 5 : 3;
    if (needed * n > size) continue;
    std::size_t copies = 1;
    while ((copies + 1) * n <= size &&
           std::equal(tokens.end() - static_cast<std::ptrdiff_t>(n), tokens.end(),
                      tokens.end() - static_cast<std::ptrdiff_t>((copies + 1) * n))) {
      ++copies;
    }
    if (copies >= needed) return size - (copies - 1) * n;
  }
  return std::nullopt;
}

std::optional<std::size_t> repeated_sentence(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t end = 1; end < text.size(); ++end) {
    const char last = text[end - 1];
    if (last != '.' && last != '!' && last != '?') continue;
    const std::string_view sentence = text.substr(0, end);
    // Two words at least: "Go! Go!" is as often said twice as heard twice.
    std::size_t words = 0;
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      if (!space(sentence[i]) && (i == 0 || space(sentence[i - 1]))) ++words;
    }
    if (words < 2) continue;
    std::size_t at = end, copies = 1;
    while (at < text.size()) {
      while (at < text.size() && space(text[at])) ++at;
      if (text.substr(at, sentence.size()) != sentence) break;
      at += sentence.size();
      ++copies;
    }
    if (at == text.size() && copies >= 2) return end;
  }
  return std::nullopt;
}

// The token ids and dimensions of the encoder's metadata.
struct Decoder::Ids {
  std::int64_t n_mels = 80, n_text_ctx = 448, n_text_layer = 0, n_text_state = 0, n_vocab = 0;
  std::vector<std::int64_t> sot_sequence, language_tokens;
  std::vector<std::string> language_codes;
  std::int64_t sot = -1, eot = -1, blank = -1, no_speech = -1, transcribe = -1, translate = -1, sot_prev = -1,
               no_timestamps = -1;
  std::size_t sot_index = 0;
  bool multilingual = false;
  std::vector<std::int64_t> suppressed;  // at every step
};

// The decoder's inputs in the file's order: tokens, the two self-attention
// caches, the cross-attention keys and values, the offset. The cross inputs
// are the encoder's outputs of the same names: one tensor of every layer's
// keys and one of its values, or each layer's keys and values on their own,
// already split into heads as the attention reads them. The cross-attention
// values stay in the runtime's memory between steps. The self-attention caches
// go in as our own buffers; a decoder gives out either the whole caches with
// the step's positions written (fed back as they are) or the step's positions
// alone, which are written into our buffers at the step's offset, so that no
// whole cache is copied at a step.
struct Decoder::Step {
  static constexpr std::size_t kTokens = 0, kSelfK = 1, kSelfV = 2, kCross = 3;
  std::size_t offset_at = 5;  // the last input
  std::vector<std::string> input_names, output_names;
  std::vector<const char*> inputs;
  std::array<const char*, 3> outputs{};
  std::vector<std::string> encoder_names;  // the input, then the outputs
  const char* encoder_input = nullptr;
  std::vector<const char*> encoder_outputs;
  std::vector<std::size_t> cross_slots;  // the decoder input each encoder output feeds
  std::array<std::vector<float>, 2> caches;  // keys, values: [layers, 1, n_text_ctx, n_text_state]
  std::array<std::int64_t, 4> cache_shape{};
  std::vector<std::int64_t> token_buffer;
  std::array<std::int64_t, 2> token_shape{1, 0};
  std::array<std::int64_t, 1> offset{0};
  std::array<std::int64_t, 1> offset_shape{1};
  std::vector<float> mel;
  std::array<std::int64_t, 3> mel_shape{};
  std::vector<inference::Value> values, cross;
  std::array<inference::Value, 3> results;
  std::vector<float> row;
};

namespace {

// The sessions decoders hold, by model file (its place, size and time of change) and thread
// count: a second lane on the same model takes the first one's. Opened under the lock, so two
// lanes that build at once open the file once.
std::expected<std::shared_ptr<inference::Session>, std::string> shared_session(const std::filesystem::path& path,
                                                                               const inference::SessionOptions& options) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<inference::Session>> open;
  std::error_code place_error, size_error, time_error;
  const auto place = std::filesystem::weakly_canonical(path, place_error);
  const auto size = std::filesystem::file_size(path, size_error);
  const auto changed = std::filesystem::last_write_time(path, time_error);
  // A file that cannot be told apart from another is opened for itself alone.
  const bool known = !place_error && !size_error && !time_error;
  const std::string key = known ? fmt::format("{}\n{}\n{}\n{}", place.string(), size,
                                              changed.time_since_epoch().count(), options.intra_op_threads.value_or(0))
                                : std::string{};
  std::lock_guard hold(lock);
  std::erase_if(open, [](const auto& entry) { return entry.second.expired(); });
  if (known) {
    if (auto it = open.find(key); it != open.end()) {
      if (auto session = it->second.lock()) return session;
    }
  }
  auto session = inference::Session::open(path, options);
  if (!session) return std::unexpected(path.string() + ": " + session.error().message);
  std::shared_ptr<inference::Session> shared = std::move(*session);
  if (known) open[key] = shared;
  return shared;
}

}  // namespace

Decoder::~Decoder() = default;

std::expected<std::unique_ptr<Decoder>, std::string> Decoder::open(const DecoderConfig& config) {
  std::unique_ptr<Decoder> self{new Decoder()};
  self->config_ = config;
  inference::SessionOptions options;
  options.intra_op_threads = inference::operator_threads(std::max(1, config.threads));
  options.inter_op_threads = 1;
  options.sequential = true;
  auto open_one = [&](const std::filesystem::path& path) { return shared_session(path, options); };
  auto encoder = open_one(config.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = open_one(config.decoder);
  if (!decoder) return std::unexpected(decoder.error());
  self->encoder_ = std::move(*encoder);
  self->decoder_ = std::move(*decoder);

  auto meta = [&](std::string_view key) -> std::string {
    auto value = self->encoder_->custom_metadata(key);
    return value && *value ? **value : std::string{};
  };
  auto number = [&](std::string_view key, std::int64_t fallback) {
    const auto list = integer_list(meta(key));
    return list.size() == 1 ? list.front() : fallback;
  };
  auto ids = std::make_unique<Ids>();
  ids->n_mels = number("n_mels", 0);
  ids->n_text_ctx = number("n_text_ctx", 0);
  ids->n_text_layer = number("n_text_layer", 0);
  ids->n_text_state = number("n_text_state", 0);
  ids->n_vocab = number("n_vocab", 0);
  ids->sot_sequence = integer_list(meta("sot_sequence"));
  ids->language_tokens = integer_list(meta("all_language_tokens"));
  ids->language_codes = text_list(meta("all_language_codes"));
  ids->sot = number("sot", -1);
  ids->eot = number("eot", -1);
  ids->blank = number("blank_id", -1);
  ids->no_speech = number("no_speech", -1);
  ids->transcribe = number("transcribe", -1);
  ids->translate = number("translate", -1);
  ids->sot_prev = number("sot_prev", -1);
  ids->no_timestamps = number("no_timestamps", -1);
  ids->multilingual = number("is_multilingual", 0) != 0;
  if (ids->n_mels <= 0 || ids->n_text_ctx <= 0 || ids->n_text_layer <= 0 || ids->n_text_state <= 0 ||
      ids->n_vocab <= 0 || ids->eot < 0 || ids->eot >= ids->n_vocab || ids->sot < 0 || ids->sot_sequence.empty()) {
    return std::unexpected(config.encoder.string() + ": the Whisper metadata is incomplete");
  }
  if (const auto at = std::ranges::find(ids->sot_sequence, ids->sot); at != ids->sot_sequence.end()) {
    ids->sot_index = static_cast<std::size_t>(at - ids->sot_sequence.begin());
  }
  if (ids->multilingual && (ids->sot_sequence.size() < 3 || ids->language_tokens.empty() ||
                            ids->language_tokens.size() != ids->language_codes.size())) {
    return std::unexpected(config.encoder.string() + ": the Whisper language tokens are incomplete");
  }
  // Every special token but the end of text (timestamps, languages, tasks,
  // start tokens, no-speech) and the checkpoint's non-speech tokens (captions,
  // music notes, brackets).
  for (std::int64_t id : integer_list(meta("non_speech_tokens"))) {
    if (id >= 0 && id < ids->n_vocab) ids->suppressed.push_back(id);
  }
  for (std::int64_t id = ids->eot + 1; id < ids->n_vocab; ++id) ids->suppressed.push_back(id);
  self->ids_ = std::move(ids);

  auto tokens = Tokens::load(config.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  self->tokens_ = std::move(*tokens);
  if (config.language.empty() || !self->ids_->multilingual) {
    // Detected, or not asked of an English-only model.
  } else if (std::ranges::find(self->ids_->language_codes, config.language) == self->ids_->language_codes.end()) {
    return std::unexpected(config.encoder.string() + ": the model does not know the language `" + config.language + "`");
  }
  if (config.task != "transcribe" && config.task != "translate") {
    return std::unexpected("unsupported Whisper task " + config.task);
  }

  auto step = std::make_unique<Step>();
  auto in_names = self->decoder_->input_names();
  auto out_names = self->decoder_->output_names();
  auto enc_in = self->encoder_->input_names();
  auto enc_out = self->encoder_->output_names();
  if (!in_names || !out_names || !enc_in || !enc_out) return std::unexpected("the Whisper graphs' names cannot be read");
  if (in_names->size() < 6 || out_names->size() < 3 || enc_in->size() != 1 || enc_out->size() < 2) {
    return std::unexpected("the Whisper graphs do not have the encoder's and decoder's inputs and outputs");
  }
  step->input_names = std::move(*in_names);
  step->output_names = std::move(*out_names);
  step->encoder_names = std::move(*enc_in);
  step->encoder_names.insert(step->encoder_names.end(), enc_out->begin(), enc_out->end());
  step->offset_at = step->input_names.size() - 1;
  for (const auto& name : step->input_names) step->inputs.push_back(name.c_str());
  for (std::size_t i = 0; i < 3; ++i) step->outputs[i] = step->output_names[i].c_str();
  step->encoder_input = step->encoder_names[0].c_str();
  for (std::size_t i = 1; i < step->encoder_names.size(); ++i) {
    const std::string& name = step->encoder_names[i];
    const auto at = std::find(step->input_names.begin() + Step::kCross,
                              step->input_names.begin() + static_cast<std::ptrdiff_t>(step->offset_at), name);
    if (at == step->input_names.begin() + static_cast<std::ptrdiff_t>(step->offset_at)) {
      return std::unexpected(config.decoder.string() + ": the decoder takes no input `" + name +
                             "` of the encoder's outputs: the two files come from different conversions");
    }
    step->encoder_outputs.push_back(name.c_str());
    step->cross_slots.push_back(static_cast<std::size_t>(at - step->input_names.begin()));
  }
  if (step->input_names.size() != Step::kCross + step->cross_slots.size() + 1) {
    return std::unexpected(config.decoder.string() + ": the decoder takes " + std::to_string(step->input_names.size()) +
                           " inputs, not the tokens, the two caches, the offset and the encoder's " +
                           std::to_string(step->cross_slots.size()) + " outputs");
  }
  step->values.resize(step->input_names.size());
  step->cross.resize(step->encoder_outputs.size());
  const auto& d = *self->ids_;
  step->cache_shape = {d.n_text_layer, 1, d.n_text_ctx, d.n_text_state};
  for (auto& cache : step->caches) {
    cache.assign(static_cast<std::size_t>(d.n_text_layer * d.n_text_ctx * d.n_text_state), 0.0f);
  }
  step->mel_shape = {1, d.n_mels, static_cast<std::int64_t>(kWindowFrames)};
  step->row.resize(static_cast<std::size_t>(d.n_vocab));
  self->step_ = std::move(step);
  self->front_ = std::make_unique<LogMelFrontEnd>(static_cast<std::size_t>(d.n_mels));

  // The vocabulary's prompt: the previous-text token and the words, at most half the text context
  // less one.
  self->vocabulary_ = Vocabulary(config.hotwords);
  const std::string words = prompt_text(config.hotwords);
  if (!words.empty() && d.sot_prev >= 0) {
    self->prompt_ = self->tokens_.encode(" " + words);
    const auto most = static_cast<std::size_t>(d.n_text_ctx / 2 - 1);
    if (self->prompt_.size() > most) {
      self->prompt_.erase(self->prompt_.begin(), self->prompt_.end() - static_cast<std::ptrdiff_t>(most));
    }
  }
  return self;
}

std::expected<void, std::string> Decoder::run_encoder(const LogMel& mel) {
  Step& s = *step_;
  s.mel = mel.values;
  s.mel_shape[2] = static_cast<std::int64_t>(mel.frames);
  auto input = encoder_->value_over(inference::TensorRef::of(std::span{s.mel}, std::span{s.mel_shape}));
  if (!input) return std::unexpected("Whisper encoder input: " + input.error());
  const std::array<const char*, 1> names{s.encoder_input};
  if (auto ok = encoder_->run(names, std::span{&*input, 1}, s.encoder_outputs, s.cross); !ok) {
    return std::unexpected("Whisper encoder: " + ok.error());
  }
  for (std::size_t i = 0; i < s.cross.size(); ++i) s.values[s.cross_slots[i]] = std::move(s.cross[i]);
  return {};
}

namespace {

// One decoder run over `tokens` at `offset`; the logits are left in `step.results[0]`.
template <typename StepT>
std::expected<const float*, std::string> forward(inference::Session& decoder, StepT& s,
                                                 std::span<const std::int64_t> tokens, std::int64_t offset) {
  s.token_buffer.assign(tokens.begin(), tokens.end());
  s.token_shape[1] = static_cast<std::int64_t>(tokens.size());
  s.offset[0] = offset;
  auto token_value = decoder.value_over(inference::TensorRef::of(std::span{s.token_buffer}, std::span{s.token_shape}));
  auto offset_value = decoder.value_over(inference::TensorRef::of(std::span{s.offset}, std::span{s.offset_shape}));
  if (!token_value) return std::unexpected("Whisper decoder tokens: " + token_value.error());
  if (!offset_value) return std::unexpected("Whisper decoder offset: " + offset_value.error());
  s.values[StepT::kTokens] = std::move(*token_value);
  s.values[s.offset_at] = std::move(*offset_value);
  if (auto ok = decoder.run(s.inputs, s.values, s.outputs, s.results); !ok) {
    return std::unexpected("Whisper decoder: " + ok.error());
  }
  for (std::size_t i : {StepT::kSelfK, StepT::kSelfV}) {
    auto cache = s.results[i].view();
    if (!cache) return std::unexpected("Whisper decoder cache: " + cache.error());
    const auto& want = s.cache_shape;
    const auto& got = cache->shape;
    const bool shaped = cache->type == inference::ElementType::float32 && got.size() == 4 && got[0] == want[0] &&
                        got[1] == 1 && got[3] == want[3];
    const bool whole = shaped && got[2] == want[2];
    const bool rows = shaped && got[2] == static_cast<std::int64_t>(tokens.size()) &&
                      offset + got[2] <= want[2];
    if (!whole && !rows) {
      return std::unexpected("Whisper decoder caches are neither [layers, 1, context, state] nor its new positions");
    }
    if (whole) {
      s.values[i] = std::move(s.results[i]);
      continue;
    }
    // The step's positions of each layer, written at the offset.
    const auto state = static_cast<std::size_t>(want[3]);
    const auto context = static_cast<std::size_t>(want[2]);
    const std::size_t n = tokens.size() * state;
    const auto* from = static_cast<const float*>(cache->data);
    auto& into = s.caches[i - StepT::kSelfK];
    for (std::size_t layer = 0; layer < static_cast<std::size_t>(want[0]); ++layer) {
      const std::size_t at = (layer * context + static_cast<std::size_t>(offset)) * state;
      std::copy_n(from + layer * n, n, into.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  auto view = s.results[0].view();
  if (!view) return std::unexpected("Whisper decoder logits: " + view.error());
  if (view->type != inference::ElementType::float32 || view->shape.size() != 3 ||
      view->shape[1] != static_cast<std::int64_t>(tokens.size()) ||
      view->count != tokens.size() * s.row.size()) {
    return std::unexpected("Whisper decoder logits are not [1, tokens, vocabulary] floats");
  }
  return static_cast<const float*>(view->data);
}

template <typename StepT>
std::expected<void, std::string> clear_caches(inference::Session& decoder, StepT& s) {
  for (std::size_t i : {StepT::kSelfK, StepT::kSelfV}) {
    // Only the positions a decode has written are read: the buffers need no clearing.
    auto& buffer = s.caches[i - StepT::kSelfK];
    auto cache = decoder.value_over(inference::TensorRef::of(std::span{buffer}, std::span{s.cache_shape}));
    if (!cache) return std::unexpected("Whisper decoder cache: " + cache.error());
    s.values[i] = std::move(*cache);
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, std::string> Decoder::detect_language() {
  if (auto ok = clear_caches(*decoder_, *step_); !ok) return std::unexpected(ok.error());
  const std::array<std::int64_t, 1> start{ids_->sot};
  auto logits = forward(*decoder_, *step_, start, 0);
  if (!logits) return std::unexpected(logits.error());
  std::int64_t best = ids_->language_tokens.front();
  float best_logit = -std::numeric_limits<float>::infinity();
  for (const std::int64_t id : ids_->language_tokens) {
    if (id >= 0 && id < ids_->n_vocab && (*logits)[id] > best_logit) best = id, best_logit = (*logits)[id];
  }
  return best;
}

std::expected<DecodeResult, std::string> Decoder::sample(const std::vector<std::int64_t>& initial,
                                                         std::size_t sot_index, std::size_t limit, float temperature,
                                                         std::uint32_t seed) {
  Step& s = *step_;
  const Ids& d = *ids_;
  if (auto ok = clear_caches(*decoder_, s); !ok) return std::unexpected(ok.error());
  auto logits = forward(*decoder_, s, initial, 0);
  if (!logits) return std::unexpected(logits.error());
  const auto vocab = s.row.size();
  DecodeResult result;
  result.temperature = temperature;
  result.token_limit = limit;
  if (d.no_speech >= 0 && d.no_speech < d.n_vocab) {
    const std::span<const float> at_sot{*logits + sot_index * vocab, vocab};
    result.no_speech_prob = static_cast<float>(std::exp(at_sot[static_cast<std::size_t>(d.no_speech)] - log_sum_exp(at_sot)));
  }
  const float* last = *logits + (initial.size() - 1) * vocab;
  std::mt19937 random{seed};
  double sum_logprob = 0;
  const auto context = static_cast<std::size_t>(d.n_text_ctx);
  for (std::size_t step = 0; step <= limit; ++step) {
    std::copy_n(last, vocab, s.row.begin());
    for (const std::int64_t id : d.suppressed) s.row[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
    if (step == 0) {
      // No text may start with a lone space or end before it starts.
      if (d.blank >= 0 && d.blank < d.n_vocab) s.row[static_cast<std::size_t>(d.blank)] = -std::numeric_limits<float>::infinity();
      s.row[static_cast<std::size_t>(d.eot)] = -std::numeric_limits<float>::infinity();
    }
    // At the limit only the end of text is left to say.
    std::int64_t token = d.eot;
    if (step < limit) {
      if (temperature <= 0.0f) {
        token = std::ranges::max_element(s.row) - s.row.begin();
      } else {
        std::vector<double> weights(vocab);
        float top = *std::ranges::max_element(s.row);
        for (std::size_t i = 0; i < vocab; ++i) weights[i] = std::exp(static_cast<double>(s.row[i] - top) / temperature);
        std::discrete_distribution<std::int64_t> pick(weights.begin(), weights.end());
        token = pick(random);
      }
    }
    const double logprob = static_cast<double>(s.row[static_cast<std::size_t>(token)]) - log_sum_exp(s.row);
    if (std::isfinite(logprob)) sum_logprob += logprob;
    if (token == d.eot) {
      result.eot_logprob = static_cast<float>(logprob);
      break;
    }
    result.tokens.push_back(token);
    result.token_logprobs.push_back(static_cast<float>(logprob));
    if (auto keep = repeated_tail(result.tokens)) {
      result.tokens.resize(*keep);
      result.token_logprobs.resize(*keep);
      result.repeat_cut = true;
      break;
    }
    const std::size_t at = initial.size() + result.tokens.size() - 1;
    if (at >= context) break;
    const std::array<std::int64_t, 1> next{token};
    logits = forward(*decoder_, s, next, static_cast<std::int64_t>(at));
    if (!logits) return std::unexpected(logits.error());
    last = *logits;
  }
  result.avg_logprob = static_cast<float>(sum_logprob / static_cast<double>(result.tokens.size() + 1));
  result.text = std::string(text::trim_white_space(tokens_.decode(result.tokens)));
  // The larger checkpoints, in a window fitted to a short utterance, may hear it through and then
  // say it again before the end of text: one copy is what was said.
  if (auto keep = repeated_sentence(result.text)) {
    result.text.resize(*keep);
    result.repeat_cut = true;
  }
  result.compression_ratio = compression_ratio(result.text);
  return result;
}

namespace {
// The window a short final is heard again in when its own was the whole one: the utterance's
// frames and a 3 s tail, at least 10 s (the family table's for base and small).
constexpr models::WhisperWindow kFittedWindow{1000, 300, 250};
}  // namespace

bool same_words(std::string_view a, std::string_view b) {
  const auto words = [](std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      std::size_t end = at;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      std::string_view word = text.substr(at, end - at);
      while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
      while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
      if (!word.empty()) {
        std::string lower(word);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(lower));
      }
      at = end;
    }
    return out;
  };
  const std::vector<std::string> first = words(a);
  return !first.empty() && first == words(b);
}

bool is_short_utterance(std::string_view text, std::size_t samples) {
  return samples <= kShortUtteranceSamples && !text::trim_white_space(text).empty();
}

std::expected<double, std::string> Decoder::timed_fixed_decode(std::size_t window_frames, std::size_t tokens) {
  const Ids& d = *ids_;
  const std::size_t frames = std::clamp<std::size_t>(window_frames, 2, kWindowFrames);
  const std::vector<float> silence(frames * kHop, 0.0f);
  const auto begun = std::chrono::steady_clock::now();
  if (auto ok = run_encoder(front_->compute(silence, frames)); !ok) return std::unexpected(ok.error());
  if (auto ok = clear_caches(*decoder_, *step_); !ok) return std::unexpected(ok.error());
  std::vector<std::int64_t> initial = d.sot_sequence;
  if (d.no_timestamps >= 0) initial.push_back(d.no_timestamps);
  auto logits = forward(*decoder_, *step_, initial, 0);
  if (!logits) return std::unexpected(logits.error());
  const auto context = static_cast<std::size_t>(d.n_text_ctx);
  // Token 0 is a text token of every Whisper vocabulary ("!").
  const std::array<std::int64_t, 1> next{0};
  for (std::size_t step = 0; step < tokens && initial.size() + step < context; ++step) {
    logits = forward(*decoder_, *step_, next, static_cast<std::int64_t>(initial.size() + step));
    if (!logits) return std::unexpected(logits.error());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

std::expected<DecodeResult, std::string> Decoder::decode(std::span<const float> samples, std::size_t window_frames,
                                                        Pass pass) {
  const Ids& d = *ids_;
  const std::size_t frames = std::clamp<std::size_t>(window_frames, 2, kWindowFrames);
  const auto heard = samples.subspan(0, std::min(samples.size(), frames * kHop));
  if (auto ok = run_encoder(front_->compute(heard, frames)); !ok) return std::unexpected(ok.error());

  std::vector<std::int64_t> start = d.sot_sequence;
  std::string language;
  if (d.multilingual) {
    std::int64_t token = -1;
    if (config_.language.empty()) {
      auto detected = detect_language();
      if (!detected) return std::unexpected(detected.error());
      token = *detected;
    } else {
      const auto at = std::ranges::find(d.language_codes, config_.language) - d.language_codes.begin();
      token = d.language_tokens[static_cast<std::size_t>(at)];
    }
    const auto at = std::ranges::find(d.language_tokens, token) - d.language_tokens.begin();
    language = d.language_codes[static_cast<std::size_t>(at)];
    start[d.sot_index + 1] = token;
    start[d.sot_index + 2] = config_.task == "translate" ? d.translate : d.transcribe;
  } else {
    language = "en";
  }
  std::vector<std::int64_t> initial = start;
  if (d.no_timestamps >= 0) initial.push_back(d.no_timestamps);
  const std::size_t sot_index = d.sot_index;

  const double seconds = static_cast<double>(heard.size()) / static_cast<double>(kSampleRate);
  const auto context = static_cast<std::size_t>(d.n_text_ctx);
  std::size_t limit = std::min<std::size_t>(context / 2, kTokensFloor + static_cast<std::size_t>(std::ceil(seconds * kTokensPerSecond)));
  limit = std::min(limit, context > initial.size() ? context - initial.size() : 0);

  auto result = sample(initial, sot_index, limit, 0.0f, kSeed);
  if (!result) return result;
  // A loop the repeat cap did not cut: retried at rising temperatures, each
  // sampled the same way for the same audio; the greedy text stays when none
  // of them reads as speech.
  if (result->compression_ratio > kCompressionRatioThreshold) {
    for (std::size_t i = 0; i < kRetryTemperatures.size(); ++i) {
      auto retry = sample(initial, sot_index, limit, kRetryTemperatures[i], kSeed + static_cast<std::uint32_t>(i) + 1);
      if (!retry) return retry;
      if (retry->compression_ratio <= kCompressionRatioThreshold) {
        result = std::move(retry);
        break;
      }
    }
  }
  result->language = std::move(language);
  result->window_frames = frames;
  result->short_utterance = is_short_utterance(result->text, heard.size());
  if (result->short_utterance ? result->no_speech_prob > kShortNoSpeechThreshold
                              : result->no_speech_prob > kNoSpeechThreshold && result->avg_logprob < kLogProbThreshold) {
    result->silence = true;
    result->text.clear();
    return result;
  }
  // A short final less sure than the gate asks: its few tokens' average is a poor measure of
  // whether it was heard (one unsure token or end of text weighs a quarter of it). It is decoded
  // again in another window (the whole one, or the window fitted to it where it was the whole
  // one); a callout heard right is heard the same both times, while the words made of a sound
  // not made out change with the window.
  if (pass == Pass::Final && result->short_utterance && config_.confidence_threshold &&
      std::exp(result->avg_logprob) < *config_.confidence_threshold) {
    const std::size_t other = frames == kWindowFrames ? fitted_window_frames(kFittedWindow, heard.size()) : kWindowFrames;
    if (other != frames) {
      if (auto ok = run_encoder(front_->compute(heard, other)); !ok) return std::unexpected(ok.error());
      auto again = sample(initial, sot_index, limit, 0.0f, kSeed);
      if (!again) return again;
      result->heard_again_frames = other;
      result->heard_alike = again->compression_ratio <= kCompressionRatioThreshold && same_words(result->text, again->text);
      if (result->heard_alike) result->confidence_floor = *config_.confidence_threshold;
      // The vocabulary's decode below hears the utterance in its own window.
      if (!prompt_.empty()) {
        if (auto ok = run_encoder(front_->compute(heard, frames)); !ok) return std::unexpected(ok.error());
      }
    }
  }
  // The vocabulary: the same audio decoded again with its phrases as previous text. That prompt
  // makes the model spell the names as the player does, but it also changes other words (the
  // first ones most) where nothing of the vocabulary was said, so only the stretches where the
  // prompted text spells a phrase are taken from it; a prompted text that loops is not used.
  // An interim goes without it: the final that follows reads the names.
  if (!prompt_.empty() && pass == Pass::Final) {
    result->vocabulary_decoded = true;
    std::vector<std::int64_t> prompted{d.sot_prev};
    prompted.insert(prompted.end(), prompt_.begin(), prompt_.end());
    prompted.insert(prompted.end(), initial.begin(), initial.end());
    const std::size_t room = context > prompted.size() ? context - prompted.size() : 0;
    auto heard = sample(prompted, prompted.size() - initial.size() + sot_index, std::min(limit, room), 0.0f, kSeed);
    if (!heard) return std::unexpected(heard.error());
    if (heard->compression_ratio <= kCompressionRatioThreshold && !heard->text.empty()) {
      std::string kept = keep_vocabulary_words(result->text, heard->text, vocabulary_);
      if (kept != result->text) {
        result->text = std::move(kept);
        result->vocabulary_words = true;
      }
    }
  }
  return result;
}

}  // namespace kavrel::asr::whisper
