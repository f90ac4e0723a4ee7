#pragma once
// Picking a model's files in its folder and checking, before a recognizer is
// built, that they are present and plausible.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::models {

enum class WeightPrecision { fp32, fp16, int8 };

// From the lower-cased file name: int8 when it contains ".int8." or ends with
// "int8.onnx"; fp16 when it contains ".fp16." or ".float16." or ends with
// "fp16.onnx"; fp32 otherwise.
WeightPrecision precision_of_path(const std::filesystem::path& path);

// Appends the FP16 name of `name` (every trailing "-int8" removed, "-fp16"
// appended) unless `names` already holds it; empty names are skipped.
void push_fp16_name(std::vector<std::string>& names, std::string_view name);

// The first path whose file name starts with `prefix`.
std::optional<std::filesystem::path> pick_by_prefix(const std::vector<std::filesystem::path>& paths,
                                                    std::string_view prefix);
// The first path whose file name starts with `prefix`, contains "int8" and ends
// with ".onnx"; failing that, the first that starts with `prefix` and ends with ".onnx".
std::optional<std::filesystem::path> pick_onnx(const std::vector<std::filesystem::path>& paths,
                                               std::string_view prefix);

// The first root/name (of at most the first three names) that holds "tokens.txt".
std::optional<std::filesystem::path> find_dir_with_tokens(const std::filesystem::path& root,
                                                          const std::vector<std::string>& names);

// The files of one model, by the recognizer variant that reads them.
struct ModelFileSet {
  enum class Variant { paraformer, sense_voice, streaming_paraformer, streaming_zipformer, transducer, ctc, whisper };
  Variant variant = Variant::transducer;
  std::filesystem::path model;    // paraformer, sense_voice, ctc; the encoder of streaming_paraformer
  std::filesystem::path encoder;  // streaming_zipformer, transducer, whisper
  std::filesystem::path decoder;  // streaming_paraformer, streaming_zipformer, transducer, whisper
  std::filesystem::path joiner;   // streaming_zipformer, transducer
  std::filesystem::path tokens;
};

// Every file the variant reads (weights and tokens) can be queried on the file system.
bool model_files_present(const ModelFileSet& files);

// The weight files in order: one to three paths; the tokens file is not one.
std::vector<std::filesystem::path> weight_files(const ModelFileSet& files);

// None when every weight file looks like a model, else the first problem:
// "cannot stat <path>: <error>", "<path> is only <n> bytes - empty or truncated",
// "cannot read <path>: <error>", "<path> does not look like an ONNX model
// (unexpected header bytes)". Reads at most 16 bytes of each file. Then, when
// the first weight file's folder holds an integrity sidecar, every recorded
// size is compared with the disk: "integrity sidecar size mismatch: <problem>".
// A sidecar that cannot be read is logged and does not fail the check.
std::optional<std::string> validate_model_files(const ModelFileSet& files);

inline constexpr std::uintmax_t kMinWeightFileBytes = 1024;

}  // namespace kavrel::models
