#pragma once
// Helpers the recognizer families share: C strings for sherpa-onnx, the
// whole-buffer offline decode, and the model pre-flight that keeps files
// sherpa-onnx would end the process on away from it.

#include <cmath>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/recognizers/recognition_result.h"
#include "engine/inference/sherpa/recognition.h"

namespace kavrel::asr {

// The text as a C string, or none when it holds a NUL byte.
std::optional<std::string> c_string(std::string_view text);

// Last path component, empty when there is none.
std::string file_name_of(std::string_view path);

// A fresh offline stream takes the samples, one decode, the result is read and
// both are destroyed.
ParsedResult offline_transcribe(const inference::SherpaOfflineApi& api, const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer,
                                int sample_rate, std::span<const float> samples);

// Reads the result JSON of an online stream (empty result when the library gives none).
std::optional<ParsedResult> online_result(const inference::SherpaOnlineApi& api, const inference::sherpa::SherpaOnnxOnlineRecognizer* recognizer,
                                          const inference::sherpa::SherpaOnnxOnlineStream* stream);

// Why a streaming family could not be created; every streaming family prints
// these the same way.
struct OnlineRecognizerError {
  enum class Kind { ModelFilesNotFound, CreateRecognizer, CreateStream, InvalidPath };
  Kind kind;
  std::string message;
  std::string text() const;
};

// The sherpa-onnx handles of a streaming family: the recognizer and its one
// stream (none once the family has lost it), both destroyed with the object.
class OnlineStreamOwner {
 public:
  OnlineStreamOwner(const OnlineStreamOwner&) = delete;
  OnlineStreamOwner& operator=(const OnlineStreamOwner&) = delete;

  void input_finished();
  bool is_ready() const;
  void decode_step();

 protected:
  OnlineStreamOwner() = default;
  ~OnlineStreamOwner();

  const inference::SherpaOnlineApi* api_ = nullptr;
  const inference::sherpa::SherpaOnnxOnlineRecognizer* recognizer_ = nullptr;
  const inference::sherpa::SherpaOnnxOnlineStream* stream_ = nullptr;
};

// An online recognizer configuration whose every text is empty (the library
// reads each one) and every number zero; families fill in their own fields.
inference::sherpa::SherpaOnnxOnlineRecognizerConfig blank_online_config();

// An offline recognizer configuration for `sample_rate` with 80 features, no
// model file (null) and every other number zero but 8 active paths; families
// fill in their own fields.
inference::sherpa::SherpaOnnxOfflineRecognizerConfig blank_offline_config(std::int32_t sample_rate);

// Hands the samples to an online stream in blocks the library's 32-bit count can hold.
void online_accept(const inference::SherpaOnlineApi& api, const inference::sherpa::SherpaOnnxOnlineStream* stream, std::int32_t sample_rate,
                   std::span<const float> samples);

// A BPE vocabulary sherpa-onnx would end the process on when it loads it (it
// does so for every "bpe" or "cjkchar+bpe" model, with or without hotwords):
// a line that is not "<token> <score>", or no line at all. A missing file is
// left to the library, which refuses it on its own.
std::optional<std::string> bpe_vocab_problem(std::string_view modeling_unit, std::string_view bpe_vocab);

// Why hotwords cannot be encoded with this modeling unit and BPE vocabulary
// (sherpa-onnx ends the process on such a pair once hotwords are given): an
// unknown unit, a "bpe" unit without a vocabulary file, or a vocabulary
// bpe_vocab_problem refuses. None when the pair is sound.
std::optional<std::string> hotword_unit_problem(std::string_view modeling_unit, std::string_view bpe_vocab);

// How the letters of a model's symbol table are written: the first field of
// each line of a tokens.txt or a BPE vocabulary, special symbols such as
// "<blk>" aside. A table that cannot be read has no cased letters.
enum class SymbolCase { Uncased, Upper, Lower, Mixed };
SymbolCase symbol_table_case(const std::filesystem::path& table);

// The text with full Unicode lower-casing. Hotword phrases arrive upper-cased,
// which a table of lower-case pieces cannot encode.
std::string lower_cased(std::string_view text);

// How many token ids from 0 on a tokens file names without a gap. sherpa-onnx
// ends the process on a line it cannot read, so every line must be
// "<symbol> <id>" (or a lone id: the symbol is white space); blank lines pass.
// An error names the file and the first bad line.
std::expected<std::int64_t, std::string> tokens_file_ids(const std::string& path);

// A model file that states the vocabulary: through its `vocab_size` metadata
// and, when `output_width` is set (a joiner, a CTC model), through the last
// dimension of its first output. A transducer decoder's output is its own
// embedding width, not the vocabulary.
struct VocabularyFile {
  const std::string* path;
  bool output_width;
};

// sherpa-onnx looks every id a model emits up in the tokens file and ends the
// process on one the file lacks (a CTC model's creation already exits when the
// file names no blank symbol). The tokens file must name every id from 0 up
// to the largest vocabulary the files state; more lines than that are
// harmless (the model never emits those ids) and pass. With `needs_blank` it
// must also name "<blk>", "<eps>" or "<blank>". An error names the tokens
// file, the ids it covers and the ids the model emits.
std::expected<void, std::string> tokens_match_model(const std::string& tokens,
                                                    std::initializer_list<VocabularyFile> models,
                                                    bool needs_blank = false);

// What a model file must carry before sherpa-onnx may open it.
enum class ModelRole { StreamingTransducerEncoder, TransducerDecoder, NemoCtc };
// Opens the file with ONNX Runtime and checks its metadata; the error names the
// file and what is missing or wrong.
std::expected<void, std::string> preflight_model(const std::string& path, ModelRole role);

}  // namespace kavrel::asr
