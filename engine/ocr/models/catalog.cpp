/*
 * Decides which folder supplies the OCR models by building candidate paths in a fixed order and
 * returning the first whose files are present. The folder tests rest on regular_file or on the
 * bundle check for Cyrillic packs, and hold no state, so each call sees the disk as it is then.
 * SearchPlaces carries the roots; paddle_model_dir turns them into candidates, and model_paths_in
 * then adds the optional Korean and Cyrillic folders to a chosen one.
 */
#include "engine/ocr/models/catalog.h"

#include <array>
#include <system_error>

#include "core/ocr/ocr_bundle.h"
#include "engine/models/model_locations.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"

namespace kavrel::ocr::catalog {
namespace {

namespace stdfs = std::filesystem;

// The error_code overload turns an unreadable path into false instead of an exception, which lets
// the searches move on to the next candidate.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);  // follows symbolic links; a dangling one is not a file
}

// The speech-recognition models folder: the override root's "asr", else the
// shipped resources' "models"/"asr", else "models"/"asr" of the working folder.
stdfs::path speech_models_dir(const SearchPlaces& places) {
  if (places.override_root) return *places.override_root / "asr";
  if (places.bundle_dir) return *places.bundle_dir / "models" / "asr";
  const stdfs::path cwd = places.current_dir.empty() ? stdfs::path(".") : places.current_dir;
  return cwd / "models" / "asr";
}

// A shipped legacy location moved to its place in the role layout.
stdfs::path shipped(const SearchPlaces& places, const stdfs::path& candidate) {
  // Without shipped resources there is no root to resolve against, so the candidate is used
  // unchanged.
  if (!places.bundle_dir) return candidate;
  return storage::roles::resolve_legacy_dir(*places.bundle_dir, candidate);
}

}  // namespace

bool paddle_files_present(const stdfs::path& folder) {
  static constexpr std::array<std::string_view, 5> kFiles{"det.onnx", "rec.onnx", "det.yml", "rec.yml",
                                                          "manifest.json"};
  const stdfs::path set = folder / "v6-small";
  for (std::string_view name : kFiles) {
    if (!regular_file(set / name)) return false;
  }
  return true;
}

std::optional<stdfs::path> find_paddle_dir(const stdfs::path& root) {
  for (stdfs::path candidate : {root, root / "paddle", root / "ocr" / "paddle"}) {
    if (paddle_files_present(candidate)) return candidate;
  }
  return std::nullopt;
}

SearchPlaces SearchPlaces::from(const models::ModelPlaces& places) {
  SearchPlaces out;
  out.bundle_dir = places.resources_dir;
  out.store_root = places.data_dir / "models";
  out.content_root = places.content_root;
  std::error_code ec;
  // A deleted or unreadable working folder sets ec rather than throwing; "." then stands in, so
  // relative candidates can still be formed.
  out.current_dir = stdfs::current_path(ec);
  if (ec) out.current_dir = ".";
  return out;
}

std::optional<stdfs::path> paddle_model_dir(const SearchPlaces& places) {
  std::vector<stdfs::path> candidates;
  if (places.bundle_dir) candidates.push_back(shipped(places, *places.bundle_dir / "models" / "ocr" / "paddle"));
  // The override root acts only through this second candidate: with override /m and no bundle, asr
  // is /m/asr and the folder tried is /m/ocr/paddle. With a bundle and no override it repeats the
  // first candidate, which merely costs another check.
  const stdfs::path asr = speech_models_dir(places);
  const stdfs::path asr_parent = asr.has_parent_path() ? asr.parent_path() : asr;
  candidates.push_back(shipped(places, asr_parent / "ocr" / "paddle"));
  candidates.push_back(storage::roles::path_for_legacy_dir(places.content_root, places.store_root,
                                                           places.store_root / "ocr" / "paddle"));
  for (const stdfs::path& candidate : candidates) {
    if (paddle_files_present(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<stdfs::path> paddle_model_dir() {
  return paddle_model_dir(SearchPlaces::from(models::model_places(platform::PathEnv::from_process())));
}

std::optional<stdfs::path> cyrillic_pack_dir(const stdfs::path& root) {
  for (stdfs::path candidate : {root, root / "cyrillic"}) {
    if (ocr_bundle::cyrillic_pack_files_present(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<stdfs::path> korean_rec_model(const stdfs::path& korean_dir) {
  // Order is preference: when both files exist, the short name wins.
  for (stdfs::path candidate : {korean_dir / "rec.onnx", korean_dir / "korean_PP-OCRv3_rec_infer.onnx"}) {
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<OcrModelPaths> model_paths_in(stdfs::path model_dir) {
  if (!paddle_files_present(model_dir)) return std::nullopt;
  OcrModelPaths paths;
  const stdfs::path korean = model_dir / "ko";
  // Both parts are required, since a model without its dictionary cannot be turned into text; an
  // incomplete folder leaves korean_dir empty and does not reject the main set.
  if (korean_rec_model(korean) && regular_file(korean / "korean_dict.txt")) paths.korean_dir = korean;
  const stdfs::path cyrillic = model_dir / "cyrillic";
  if (ocr_bundle::cyrillic_pack_files_present(cyrillic)) paths.cyrillic_dir = cyrillic;
  // Moved last because the "ko" and "cyrillic" paths above are built from model_dir.
  paths.model_dir = std::move(model_dir);
  return paths;
}

bool is_cyrillic_language(std::string_view code) {
  static constexpr std::array<std::string_view, 12> kCodes{"ru", "uk", "be", "bg", "sr", "mk",
                                                           "kk", "ky", "tg", "mn", "ba", "tt"};
  for (std::string_view c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

bool paddle_folder_test(const stdfs::path& folder) { return find_paddle_dir(folder).has_value(); }

bool cyrillic_folder_test(const stdfs::path& folder) { return cyrillic_pack_dir(folder).has_value(); }

}  // namespace kavrel::ocr::catalog
