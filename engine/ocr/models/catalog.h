#pragma once
// Where the screen-OCR models live and whether a folder really holds them.
//
// A model folder M holds the main set in M/"v6-small" (det.onnx, rec.onnx,
// det.yml, rec.yml, manifest.json), optionally a Korean model in M/"ko" (with
// its korean_dict.txt) and a Cyrillic pack in M/"cyrillic" (rec.onnx, rec.yml).
// "Present" always means: a regular file, symbolic links followed. Nothing here
// fails: a missing, unreadable or incomplete folder is simply not a candidate.
// Every function only looks at the file system and may run on any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrel::models {
struct ModelPlaces;
}

namespace kavrel::ocr {

// The folders of one recognition request.
struct OcrModelPaths {
  std::filesystem::path model_dir;                  // passes catalog::paddle_files_present
  std::optional<std::filesystem::path> korean_dir;  // M/"ko" with a Korean model and its dictionary
  std::optional<std::filesystem::path> cyrillic_dir;  // a folder holding rec.onnx and rec.yml

  bool operator==(const OcrModelPaths&) const = default;
};

namespace catalog {

// The five files of the main set in folder/"v6-small", checked in order.
bool paddle_files_present(const std::filesystem::path& folder);

// root, root/"paddle", root/"ocr"/"paddle": the first that holds the main set.
std::optional<std::filesystem::path> find_paddle_dir(const std::filesystem::path& root);

// Where this machine's model folder is looked for: the application's shipped
// resources (bundle), the speech models' neighbour, and the data folder's
// installed copy, in this order.
struct SearchPlaces {
  std::optional<std::filesystem::path> bundle_dir;  // the shipped resources root; none outside an installation
  std::optional<std::filesystem::path> override_root;  // the resolver's override root, when one is set
  std::filesystem::path store_root;    // <data>/models, where older builds kept resources
  std::filesystem::path content_root;  // root of the role layout
  std::filesystem::path current_dir;   // the process's working folder ("." when unknown)

  static SearchPlaces from(const models::ModelPlaces& places);
};

// The first of the three candidates that holds the main set, or none.
std::optional<std::filesystem::path> paddle_model_dir(const SearchPlaces& places);
// The same for the running process (platform paths and working folder).
std::optional<std::filesystem::path> paddle_model_dir();

// root, then root/"cyrillic": the first that holds a Cyrillic pack.
std::optional<std::filesystem::path> cyrillic_pack_dir(const std::filesystem::path& root);

// K/"rec.onnx" when present, else K/"korean_PP-OCRv3_rec_infer.onnx" when present.
std::optional<std::filesystem::path> korean_rec_model(const std::filesystem::path& korean_dir);

// The request folders of model folder M, or none when M lacks the main set.
std::optional<OcrModelPaths> model_paths_in(std::filesystem::path model_dir);

// The two-letter codes read by the Cyrillic pack, compared byte for byte
// (callers pass the lower-cased primary subtag).
bool is_cyrillic_language(std::string_view code);

// Tests an installed resource folder must pass: a main set found by
// find_paddle_dir, or a pack found by cyrillic_pack_dir.
bool paddle_folder_test(const std::filesystem::path& folder);
bool cyrillic_folder_test(const std::filesystem::path& folder);

}  // namespace catalog
}  // namespace kavrel::ocr
