/*
 * Maps candidate folder names to the paths a recognizer is to be given. A ModelPlaces says where
 * to look; resolve_model_dir picks one folder from it, and the entry functions for transducer, CTC
 * and Whisper models choose files starting there. Transducer and CTC entries also look in the
 * folders listed by fp16_candidate_dirs. The entry functions return paths even when nothing was
 * found, so their callers must check that the files exist. Nothing is cached between calls.
 */
#include "engine/models/model_locations.h"

#include <algorithm>
#include <array>

#include "core/fs/file_kind.h"
#include "engine/models/model_files.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"

namespace kavrel::models {
namespace fs = std::filesystem;
namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool holds_tokens(const fs::path& dir) { return path_exists(dir / "tokens.txt"); }

std::vector<fs::path> listing(const fs::path& dir, bool& readable) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms keep a missing or forbidden folder from throwing. readable reflects only
  // the opening, so callers can tell an absent folder from an empty one.
  fs::directory_iterator it{dir, ec};
  readable = !ec;
  for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    out.push_back(it->path());
  }
  // Directory order differs between file systems; sorted, the same folder always gives the same pick.
  std::ranges::sort(out);
  return out;
}

}  // namespace

ModelPlaces model_places(const platform::PathEnv& env) {
  ModelPlaces places;
  if (auto paths = platform::resolve_paths(env)) {
    places.data_dir = paths->data_dir;
    places.content_root = paths->data_dir / "content";
    if (!paths->resources_dir.empty()) {
      places.resources_dir = paths->resources_dir;
    }
  }
  if (!env.executable.empty()) {
    places.executable_dir = env.executable.parent_path();
  }
  return places;
}

ModelPlaces data_folder_places(const fs::path& data_dir) {
  return ModelPlaces{data_dir, data_dir / "content", std::nullopt, std::nullopt};
}

std::optional<fs::path> role_path(const fs::path& content_root, std::string_view id) {
  const auto* row = storage::roles::find(id);
  if (!row) {
    return std::nullopt;
  }
  return storage::roles::join_components(*row, content_root);
}

std::optional<fs::path> present_role_path(const fs::path& content_root, std::string_view id) {
  const auto* row = storage::roles::find(id);
  if (!row) {
    return std::nullopt;
  }
  fs::path path = storage::roles::join_components(*row, content_root);
  if (!row->present(path)) {
    return std::nullopt;
  }
  return path;
}

fs::path installed_asr_root(const ModelPlaces& places) { return places.data_dir / "models" / "asr"; }

std::optional<fs::path> installed_package_dir(const fs::path& data_dir, std::string_view category_folder,
                                              std::string_view name) {
  return storage::roles::newest_version_in(data_dir / "resources" / category_folder / name);
}

std::optional<fs::path> app_asr_root(const ModelPlaces& places) {
  if (!places.resources_dir) {
    return std::nullopt;
  }
  return *places.resources_dir / "models" / "asr";
}

fs::path resolve_model_dir(const ModelPlaces& places, const std::vector<std::string>& names) {
  const fs::path data_asr = installed_asr_root(places);
  // For one name the role folder is tried before the data folder, and both before the next name,
  // so the first name in the data folder beats the second name's role folder.
  for (const auto& name : names) {
    if (auto role = present_role_path(places.content_root, "asr/" + name)) {
      return *role;
    }
    if (holds_tokens(data_asr / name)) {
      return data_asr / name;
    }
  }
  if (auto root = app_asr_root(places)) {
    if (auto dir = find_dir_with_tokens(*root, names)) {
      return *dir;
    }
  }
  if (places.resources_dir) {
    for (const auto& name : names) {
      // Joined onto the relative root "seed", the role gives a path like seed/speech/legacy/ja for
      // "asr/zipformer-ja", which then goes under the resources folder.
      if (auto role = role_path(fs::path{"seed"}, "asr/" + name)) {
        const fs::path seed = *places.resources_dir / *role;
        if (holds_tokens(seed)) {
          return seed;
        }
      }
    }
  }
  if (places.executable_dir) {
    if (auto dir = find_dir_with_tokens(*places.executable_dir / "models" / "asr", names)) {
      return *dir;
    }
  }
  // No candidate matched, so the answer is where the model would belong: the role folder of the
  // first name that has one, else the first name under the data folder's ASR root. With no names,
  // the appended empty string leaves a path ending in a separator, without a file name.
  for (const auto& name : names) {
    if (auto role = role_path(places.content_root, "asr/" + name)) {
      return *role;
    }
  }
  return data_asr / (names.empty() ? std::string{} : names.front());
}

std::vector<fs::path> fp16_candidate_dirs(const ModelPlaces& places, const fs::path& model_dir,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> fp16_names;
  // Skips a path ending in a separator, as resolve_model_dir can return for an empty list. The
  // folder's own name goes in first, so its FP16 sibling leads.
  if (model_dir.has_filename()) {
    push_fp16_name(fp16_names, model_dir.filename().string());
  }
  for (const auto& name : names) {
    push_fp16_name(fp16_names, name);
  }
  std::vector<fs::path> roots;
  // A root folder is its own parent, hence the comparison. With model_dir
  // <data>/models/asr/zipformer-ja the parent equals data_asr, so one root remains and is not
  // searched twice.
  if (model_dir.has_parent_path() && model_dir.parent_path() != model_dir) {
    roots.push_back(model_dir.parent_path());
  }
  const fs::path data_asr = installed_asr_root(places);
  if (roots.empty() || roots.front() != data_asr) {
    roots.push_back(data_asr);
  }
  std::vector<fs::path> out;
  for (const auto& name : fp16_names) {
    // find and role_path look up the same id, so the optional dereferenced below holds a value.
    // The folders returned are not checked for existence.
    if (storage::roles::find("asr/" + name)) {
      out.push_back(*role_path(places.content_root, "asr/" + name));
    }
  }
  for (const auto& root : roots) {
    for (const auto& name : fp16_names) {
      out.push_back(root / name);  // an absolute name replaces the root
    }
  }
  return out;
}

std::optional<TransducerFiles> find_fp16_transducer_files(const ModelPlaces& places, const fs::path& model_dir,
                                                          const std::vector<std::string>& names) {
  // The tokens file here is the fallback for FP16 folders lacking their own, so the search does
  // not start without it.
  if (!holds_tokens(model_dir)) {
    return std::nullopt;
  }
  std::vector<fs::path> candidates{model_dir / "fp16"};
  for (auto& dir : fp16_candidate_dirs(places, model_dir, names)) {
    candidates.push_back(std::move(dir));
  }
  candidates.push_back(model_dir);
  for (const auto& dir : candidates) {
    bool readable = false;
    const auto files = listing(dir, readable);
    if (!readable) {
      continue;
    }
    auto encoder = pick_by_prefix(files, "encoder");
    auto decoder = pick_by_prefix(files, "decoder");
    auto joiner = pick_by_prefix(files, "joiner");
    // All three parts must come from one folder; one holding just an encoder and decoder is passed
    // over, never completed with another folder's joiner.
    if (encoder && decoder && joiner) {
      const fs::path tokens = path_exists(dir / "tokens.txt") ? dir / "tokens.txt" : model_dir / "tokens.txt";
      return TransducerFiles{*encoder, *decoder, *joiner, tokens};
    }
  }
  return std::nullopt;
}

std::optional<TransducerFiles> find_transducer_files(const ModelPlaces& places, const fs::path& model_dir,
                                                     const std::vector<std::string>& names) {
  if (!holds_tokens(model_dir)) {
    return std::nullopt;
  }
  if (auto fp16 = find_fp16_transducer_files(places, model_dir, names)) {
    return fp16;
  }
  bool readable = false;
  const auto files = listing(model_dir, readable);
  auto encoder = pick_onnx(files, "encoder");
  auto decoder = pick_onnx(files, "decoder");
  auto joiner = pick_onnx(files, "joiner");
  if (encoder && decoder && joiner) {
    return TransducerFiles{*encoder, *decoder, *joiner, model_dir / "tokens.txt"};
  }
  return std::nullopt;
}

TransducerEntryFiles transducer_entry_files(const ModelPlaces& places, const std::vector<std::string>& names) {
  TransducerEntryFiles entry;
  entry.dir = resolve_model_dir(places, names);
  if (auto files = find_transducer_files(places, entry.dir, names)) {
    entry.files = std::move(*files);
  } else {
    // files is filled in either case; these paths may not exist.
    entry.files = {entry.dir / "encoder.int8.onnx", entry.dir / "decoder.int8.onnx", entry.dir / "joiner.int8.onnx",
                   entry.dir / "tokens.txt"};
  }
  return entry;
}

std::optional<fs::path> transducer_bpe_vocab(const TransducerEntryFiles& entry) {
  fs::path candidate = entry.files.encoder.parent_path() / "bpe.vocab";
  if (!kavrel::fs::is_file(candidate)) {
    // Tokens elsewhere mean the encoder's folder brought its own, so the model folder's vocabulary
    // is not paired with them. With the encoder in <dir>/fp16 and the tokens in <dir>,
    // <dir>/bpe.vocab is still used.
    if (entry.files.tokens.parent_path() != entry.dir) {
      return std::nullopt;
    }
    candidate = entry.dir / "bpe.vocab";
  }
  return kavrel::fs::is_file(candidate) ? std::optional{candidate} : std::nullopt;
}

CtcEntryFiles fast_conformer_ctc_files(const ModelPlaces& places, const std::vector<std::string>& names) {
  CtcEntryFiles entry;
  entry.dir = resolve_model_dir(places, names);
  // Taken from the model folder and set before the FP16 search, whose early return would otherwise
  // skip it.
  entry.bpe = kavrel::fs::is_file(entry.dir / "bpe.vocab");
  std::vector<fs::path> fp16{entry.dir / "fp16" / "model.fp16.onnx", entry.dir / "model.fp16.onnx"};
  for (const auto& dir : fp16_candidate_dirs(places, entry.dir, names)) {
    fp16.push_back(dir / "model.fp16.onnx");
  }
  for (const auto& model : fp16) {
    if (kavrel::fs::is_file(model)) {
      const fs::path beside = model.parent_path() / "tokens.txt";
      entry.model = model;
      entry.tokens = kavrel::fs::is_file(beside) ? beside : entry.dir / "tokens.txt";
      return entry;
    }
  }
  // The int8 name stays the answer when both files exist or neither does; only a lone "model.onnx"
  // replaces it.
  entry.model = entry.dir / "model.int8.onnx";
  if (!kavrel::fs::is_file(entry.model) && kavrel::fs::is_file(entry.dir / "model.onnx")) {
    entry.model = entry.dir / "model.onnx";
  }
  entry.tokens = entry.dir / "tokens.txt";
  return entry;
}

WhisperEntryFiles whisper_entry_files(const ModelPlaces& places, const std::vector<std::string>& names,
                                      std::string_view size) {
  const std::string prefix = std::string{size} + "-";
  WhisperEntryFiles entry;
  entry.dir = resolve_model_dir(places, names);
  // resolve_model_dir looks for a plain "tokens.txt", so outside the role layout a folder with
  // only "tiny-tokens.txt" slips past it; this second search finds it.
  if (!holds_tokens(entry.dir)) {
    std::vector<fs::path> roots{installed_asr_root(places)};
    if (auto app = app_asr_root(places)) {
      roots.push_back(*app);
    }
    bool found = false;
    for (const auto& root : roots) {
      for (const auto& name : names) {
        if (!found && path_exists(root / name / (prefix + "tokens.txt"))) {
          entry.dir = root / name;
          found = true;
        }
      }
    }
  }
  entry.encoder = entry.dir / "encoder.onnx";
  entry.decoder = entry.dir / "decoder.onnx";
  // An encoder and a decoder count only under the same naming: "encoder.onnx" beside
  // "decoder.int8.onnx" is no pair. For size "tiny" and a folder with just
  // "tiny-encoder.int8.onnx" and its decoder, the first three rounds fail and the fourth matches.
  for (const std::string& stem : {std::string{}, prefix}) {
    for (std::string_view precision : {".onnx", ".int8.onnx"}) {
      const fs::path encoder = entry.dir / (stem + "encoder" + std::string{precision});
      const fs::path decoder = entry.dir / (stem + "decoder" + std::string{precision});
      if (kavrel::fs::is_file(encoder) && kavrel::fs::is_file(decoder)) {
        entry.encoder = encoder;
        entry.decoder = decoder;
        entry.tokens = holds_tokens(entry.dir) ? entry.dir / "tokens.txt" : entry.dir / (prefix + "tokens.txt");
        return entry;
      }
    }
  }
  entry.tokens = entry.dir / "tokens.txt";
  return entry;
}

}  // namespace kavrel::models
