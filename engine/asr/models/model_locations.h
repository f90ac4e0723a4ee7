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

namespace kavrel::asr {

struct ModelPlaces {
  std::filesystem::path data_dir;      // the engine's data folder; models in its "asr" folder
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
// role_path when that folder passes the id's presence check.
std::optional<std::filesystem::path> present_role_path(const std::filesystem::path& content_root, std::string_view id);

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

}  // namespace kavrel::asr
