#pragma once
// Finding a catalogue model's folder from its candidate folder names, and its
// transducer files inside it (an FP16 variant preferred where one is installed).
// Models are found only under the places below, never relative to the current
// working directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::models {

struct ModelPlaces {
  std::filesystem::path data_dir;      // the engine's data folder; models in its "models/asr" folder
  std::filesystem::path content_root;  // root of the role layout the resource manager installs into
  std::optional<std::filesystem::path> resources_dir;   // installed resources; none when unknown
  std::optional<std::filesystem::path> executable_dir;  // none when unknown
};

// data folder, <data folder>/content, the install's resources folder and the
// executable's folder, as platform/paths resolves them. Empty data folder
// without a home folder.
ModelPlaces model_places(const platform::PathEnv& env);

// The role folder of a resource id under `content_root` ("asr/zipformer-ja" ->
// speech/legacy/ja, "asr/zipformer-ja-fp16" -> speech/legacy/ja-gpu), none for
// ids outside the roles table.
std::optional<std::filesystem::path> role_path(const std::filesystem::path& content_root, std::string_view id);
// Only a data folder known: its "models/asr" folder and the role layout under its
// "content" folder; no install resources, no executable folder.
ModelPlaces data_folder_places(const std::filesystem::path& data_dir);

// role_path when that folder passes the id's presence check.
std::optional<std::filesystem::path> present_role_path(const std::filesystem::path& content_root, std::string_view id);

// Where the resource manager installs a speech model without a role folder:
// <data>/models/asr (older builds read <data>/asr; asr_folder_migration moves
// those folders here).
std::filesystem::path installed_asr_root(const ModelPlaces& places);

// Where the resource manager installs a package that has no role folder and
// is not a speech model: <data>/resources/<category folder>/<name>/<version>,
// the newest version installed; none while none is.
std::optional<std::filesystem::path> installed_package_dir(const std::filesystem::path& data_dir,
                                                           std::string_view category_folder, std::string_view name);

// <resources>/models/asr; none when the resources folder is unknown.
std::optional<std::filesystem::path> app_asr_root(const ModelPlaces& places);

// The model folder for candidate names (two or three); never fails.
std::filesystem::path resolve_model_dir(const ModelPlaces& places, const std::vector<std::string>& names);

// FP16 folders to look in for a model folder and its candidate names.
std::vector<std::filesystem::path> fp16_candidate_dirs(const ModelPlaces& places, const std::filesystem::path& model_dir,
                                                       const std::vector<std::string>& names);

struct TransducerFiles {
  std::filesystem::path encoder, decoder, joiner, tokens;
  bool operator==(const TransducerFiles&) const = default;
};

std::optional<TransducerFiles> find_fp16_transducer_files(const ModelPlaces& places,
                                                          const std::filesystem::path& model_dir,
                                                          const std::vector<std::string>& names);
std::optional<TransducerFiles> find_transducer_files(const ModelPlaces& places, const std::filesystem::path& model_dir,
                                                     const std::vector<std::string>& names);

// The files of a transducer catalogue entry (Zipformer or Fast Conformer
// transducer): the folder resolved from `names` and its transducer file set, or
// "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx" and "tokens.txt"
// in that folder when no complete set is installed.
struct TransducerEntryFiles {
  std::filesystem::path dir;
  TransducerFiles files;
};
TransducerEntryFiles transducer_entry_files(const ModelPlaces& places, const std::vector<std::string>& names);

// The BPE vocabulary of a Zipformer transducer entry: "bpe.vocab" beside the
// encoder, else the model folder's own when the tokens file lies directly in
// it; none unless the file exists.
std::optional<std::filesystem::path> transducer_bpe_vocab(const TransducerEntryFiles& entry);

// The files of a Fast Conformer CTC entry: an FP16 "model.fp16.onnx" (in the
// folder's "fp16" sub-folder, the folder, then each FP16 candidate folder) with
// the tokens beside it or the folder's; else the folder's "model.int8.onnx" or
// "model.onnx", whichever exists first ("model.int8.onnx" when neither), with
// the folder's tokens. `bpe` when the folder holds "bpe.vocab".
struct CtcEntryFiles {
  std::filesystem::path dir, model, tokens;
  bool bpe = false;
};
CtcEntryFiles fast_conformer_ctc_files(const ModelPlaces& places, const std::vector<std::string>& names);

// The files of a Whisper entry of one size ("tiny", "base"): the folder
// resolved from `names` (failing that, the first <asr root>/<name> of the data
// folder, then of the install's resources, that holds "<size>-tokens.txt", as
// sherpa-onnx's own exports name it), the first encoder and decoder pair of one
// naming present there - "encoder.onnx", "encoder.int8.onnx",
// "<size>-encoder.onnx", "<size>-encoder.int8.onnx" (full precision first:
// quantising costs the small models much of their accuracy) - and
// "tokens.txt", else "<size>-tokens.txt". When no pair is installed:
// "encoder.onnx", "decoder.onnx" and "tokens.txt" in that folder.
struct WhisperEntryFiles {
  std::filesystem::path dir, encoder, decoder, tokens;
};
WhisperEntryFiles whisper_entry_files(const ModelPlaces& places, const std::vector<std::string>& names,
                                      std::string_view size);

}  // namespace kavrel::models
