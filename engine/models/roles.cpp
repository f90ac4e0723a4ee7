/*
 * Maps package ids to folders on disk and decides whether a folder holds a complete package. A
 * table built once gives each id its role folder, a presence check, an optional legacy folder and
 * an optional rename rule; the lookups go through find. resolve_in prefers a complete role folder
 * over a complete legacy one, while the seed functions map the same ids below "seed" and "models"
 * of another base. Two further ids live in a small list of their own and are known to the seed and
 * legacy functions only. The resources functions handle packages installed in folders named by
 * version.
 */
#include "engine/models/roles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

#include "core/ocr/ocr_bundle.h"
#include "engine/models/model_families.h"
#include "platform/paths/paths.h"

namespace kavrel::storage {
namespace fs = std::filesystem;

// For "/d/kavrel" this gives "/d/kavrel/content", "/d/kavrel/models", "/d/kavrel/voice",
// "/d/kavrel/content/voice/cache" and "/d/kavrel/models/tts/voice".
StorageDirs storage_dirs(const std::optional<fs::path>& data_folder) {
  const fs::path data = data_folder ? *data_folder : fs::path{"."} / "kavrel";
  StorageDirs dirs;
  dirs.content_root = data / "content";
  dirs.data_dir = data / "models";
  dirs.voice_dir = dirs.data_dir.parent_path() / "voice";
  dirs.voice_cache_dir = dirs.content_root / "voice" / "cache";
  dirs.legacy_voice_dir = dirs.data_dir / "tts" / "voice";
  return dirs;
}

StorageDirs storage_dirs(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  // A failure to resolve the paths is not reported; it falls back to the relative folder, as a
  // missing data folder does.
  return storage_dirs(paths ? std::optional<fs::path>{paths->data_dir} : std::nullopt);
}

}  // namespace kavrel::storage

namespace kavrel::storage::roles {
namespace fs = std::filesystem;
namespace {

// ASCII lower case; file names are compared byte for byte otherwise.
std::string lowered(std::string_view text) {
  std::string out{text};
  // Works on bytes and ignores the locale, so the bytes of a UTF-8 name outside ASCII pass through
  // unchanged.
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// Accepts an entry of any kind, an empty file or a folder included; an error counts as absent.
// non_empty below is the stricter test.
bool present_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Needs a regular file, or a link to one, with at least one byte, so a file created but never
// filled does not count as installed.
bool non_empty(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return false;
  }
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

bool all_non_empty(const fs::path& dir, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(names, [&](std::string_view n) { return non_empty(dir / n); });
}

bool all_exist(const fs::path& dir, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(names, [&](std::string_view n) { return present_at(dir / n); });
}

// The Qwen asset manifests go by "slot.json" once the role layout has renamed them.
bool has_manifest(const fs::path& dir, std::string_view published) {
  return non_empty(dir / published) || non_empty(dir / "slot.json");
}

// The manifest is accepted under its published name or as "slot.json", so the check holds both
// before and after the rename rule has run.
bool std_encoder(const fs::path& d) {
  return all_non_empty(d, {"conv_frontend.onnx", "encoder.onnx", "encoder.onnx.data"}) &&
         has_manifest(d, "qwen-encoder.json");
}
// Serves the standard and the large decoder rows alike, as both folders hold the same file names.
bool qwen_decoder(const fs::path& d) { return non_empty(d / "decoder.gguf") && has_manifest(d, "qwen-decoder.json"); }
bool std_projector(const fs::path& d) { return non_empty(d / "mmproj.gguf"); }
// The Qwen3-ASR encoder's files, its tokenizer and its manifest.
bool lrg_encoder(const fs::path& d) {
  return std::ranges::all_of(models::family("qwen3_asr").files, [&](std::string_view n) { return non_empty(d / n); }) &&
         non_empty(d / "tokenizer" / "tokenizer.json") && has_manifest(d, "qwen-encoder.json");
}
// The combined 0.6B package has no loader in this build: it never counts as installed.
bool std_combined(const fs::path&) { return false; }
bool rt_gpu(const fs::path& d) { return present_at(d / "libllama.dylib"); }
bool rt_voice_gpu(const fs::path& d) { return all_exist(d, {"libllama.dylib", "libmtmd.dylib"}); }
bool segment(const fs::path& d) { return all_exist(d, {"model.onnx", "tokenizer.json"}); }
bool speaker(const fs::path& d) { return non_empty(d / "speaker.onnx") || non_empty(d / "ecapa_tdnn.onnx"); }
// The files sit one level down, in "v6-small" inside the package folder.
bool screen_text(const fs::path& d) {
  return all_exist(d / "v6-small", {"det.onnx", "rec.onnx", "det.yml", "rec.yml", "manifest.json"});
}
bool screen_cyrillic(const fs::path& d) { return ocr_bundle::cyrillic_pack_files_present(d); }
// Declared ahead because voice_synth needs the mapping that is defined further down with the other
// rename rules.
std::optional<std::string> voice_synth_name(std::string_view file);
// Every file the synthesis engine opens (CosyVoice2's), each under its role name when that is a
// regular file there.
bool voice_synth(const fs::path& d) {
  return std::ranges::all_of(models::family("cosyvoice2").files, [&](std::string_view name) {
    std::error_code ec;
    // Once the role name exists as a regular file it alone decides: an empty "vocoder.onnx" fails
    // the check even beside a full "hift.onnx".
    if (const auto role = voice_synth_name(name); role && fs::is_regular_file(d / *role, ec)) return non_empty(d / *role);
    return non_empty(d / name);
  });
}
// The talker and its codec projector are model files of more than 1 MiB.
bool voice_synth_q(const fs::path& d) {
  return std::ranges::all_of(std::array<std::string_view, 2>{"talker.gguf", "mmproj.gguf"}, [&](std::string_view name) {
    std::error_code ec;
    const fs::path file = d / name;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > 1'048'576;
  });
}
bool text_translate(const fs::path& d) {
  bool encoder = false;
  std::error_code ec;
  for (fs::directory_iterator it{d, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix is compared with its case and the extension without: "encoder_model_q.ONNX"
    // counts, "Encoder_model.onnx" does not.
    if (name.starts_with("encoder_model") && lowered(name).ends_with(".onnx") && non_empty(it->path())) {
      encoder = true;
      break;
    }
  }
  return encoder && (non_empty(d / "tokenizer.json") || non_empty(d / "spiece.model"));
}
bool repair_runtime(const fs::path& d) { return dir_has_suffix(d, ".dll"); }
bool recognizer(const fs::path& d) { return non_empty(d / "tokens.txt") && dir_has_suffix(d, ".onnx"); }
// Relies on names that end in ".fp16.onnx"; recognizer_part_name keeps that ending when it
// shortens a name.
bool recognizer_gpu(const fs::path& d) { return dir_has_suffix(d, ".fp16.onnx"); }

// Both manifests may take the same new name because the encoder and the decoder have separate
// folders.
std::optional<std::string> qwen_manifest_name(std::string_view file) {
  if (file == "qwen-encoder.json" || file == "qwen-decoder.json") {
    return "slot.json";
  }
  return std::nullopt;
}
std::optional<std::string> speaker_name(std::string_view file) {
  return file == "ecapa_tdnn.onnx" ? std::optional<std::string>{"speaker.onnx"} : std::nullopt;
}
// Rules see the path relative to the role folder, so a file in a sub-folder is matched, and
// renamed, with that folder in front.
std::optional<std::string> screen_text_name(std::string_view file) {
  return file == "ko/korean_PP-OCRv3_rec_infer.onnx" ? std::optional<std::string>{"ko/rec.onnx"} : std::nullopt;
}
std::optional<std::string> voice_synth_name(std::string_view file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames{{
      {"hift.onnx", "vocoder.onnx"},
      {"campplus.onnx", "voiceprint.onnx"},
      {"speech_tokenizer_v2.onnx", "speech-tokenizer.onnx"},
      {"mel_filters_matcha80.f32.bin", "mel-80.f32.bin"},
      {"mel_filters_whisper128.f32.bin", "mel-128.f32.bin"},
  }};
  for (auto [from, to] : kNames) {
    if (file == from) {
      return std::string{to};
    }
  }
  return std::nullopt;
}

// "speech/standard/encoder" gives three parts. A trailing slash adds no empty part, but a doubled
// one in the middle does.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The fields are filled by position: id, role path, key, presence check, legacy path, rename rule.
// An empty legacy path means the folder is derived from the id, and a null rule keeps the names.
std::vector<StorageRole> build_table() {
  std::vector<StorageRole> t{
      {"asr/qwen3-asr-0_6b-encoder-v1", split("speech/standard/encoder"), "std_encoder", std_encoder, {},
       qwen_manifest_name},
      {"asr/qwen3-asr-0_6b-decoder-v1", split("speech/standard/decoder"), "std_decoder", qwen_decoder, {},
       qwen_manifest_name},
      {"asr/qwen3-asr-0_6b-mmproj", split("speech/standard/projector"), "std_projector", std_projector, {}, nullptr},
      {"asr/qwen3-asr-1_7b-encoder-v1", split("speech/large/encoder"), "lrg_encoder", lrg_encoder, {}, nullptr},
      {"asr/qwen3-asr-1_7b-decoder-v1", split("speech/large/decoder"), "lrg_decoder", qwen_decoder, {}, nullptr},
      {"asr/qwen3-asr-0_6b-fp16", split("speech/standard/combined"), "std_combined", std_combined, {}, nullptr},
      {"runtime/llama-metal", split("runtime/gpu"), "rt_gpu", rt_gpu, {}, nullptr},
      {"runtime/llama-vulkan-tts", split("runtime/voice-gpu"), "rt_voice_gpu", rt_voice_gpu, {}, nullptr},
      {"segmenters/sat-3l-sm", split("speech/segment"), "segment", segment, {}, nullptr},
      {"voice_profile/ecapa_tdnn_192", split("speech/speaker"), "speaker", speaker, split("speaker/ecapa_tdnn_192"),
       speaker_name},
      {"runtime/paddleocr-v6-small", split("screen/text"), "screen_text", screen_text, split("ocr/paddle"),
       screen_text_name},
      {"runtime/paddleocr-cyrillic-v5", split("screen/cyrillic"), "screen_cyrillic", screen_cyrillic, {}, nullptr},
      {"tts/cosyvoice2-0_5b", split("voice/synth"), "voice_synth", voice_synth, {}, voice_synth_name},
      {"tts/qwen3-tts-0_6b", split("voice/synth-q"), "voice_synth_q", voice_synth_q, {}, nullptr},
      {"mt/madlad400-int4-awq", split("text/translate"), "text_translate", text_translate, {}, nullptr},
      {"runtime/onnxruntime-directml-win-x64", split("runtime/repair/core"), "rt_repair_core", repair_runtime, {},
       nullptr},
      {"runtime/sherpa-onnx-directml-win-x64", split("runtime/repair/speech"), "rt_repair_speech", repair_runtime, {},
       nullptr},
  };
  // The recognizer downloads of the languages with models of their own.
  for (const models::LegacyModel& row : models::kLegacyModels) {
    // Each language adds two rows: for "xx" the int8 package goes to speech/legacy/xx and the fp16
    // package to speech/legacy/xx-gpu, with the keys "lg_xx" and "lg_xx_gpu".
    const std::string lang{row.language};
    const std::string cpu_id{row.int8_resource};
    const std::string gpu_id{row.fp16_resource};
    t.push_back({cpu_id, {"speech", "legacy", lang}, "lg_" + lang, recognizer, {}, recognizer_part_name});
    t.push_back({gpu_id, {"speech", "legacy", lang + "-gpu"}, "lg_" + lang + "_gpu", recognizer_gpu, {},
                 recognizer_part_name});
  }
  // The on-device translator into English, beside the one out of English (text/translate).
  t.push_back({"mt/t5-into-english", split("text/translate-into-english"), "text_translate_en", text_translate, {},
               nullptr});
  // The larger translator into English, in a folder of its own beside it: the engine translates
  // with the better one installed.
  t.push_back({"mt/t5-into-english-large", split("text/translate-into-english-large"), "text_translate_en_large",
               text_translate, {}, nullptr});
  return t;
}

// The two ids that have role folders (seed, legacy and model files) but no row.
struct ExtraRole {
  std::string_view id;
  std::string_view role_path;
  std::string_view legacy_path;
};
// find does not see these ids, so resolve_in and rename_rule return none for them.
constexpr std::array<ExtraRole, 2> kExtraRoles{{
    {"vad", "speech/vad", "vad"},
    {"segmenters/sat-3l-sm-int8", "speech/segment-int8", "segmenters/sat-3l-sm-int8"},
}};

const ExtraRole* find_extra(std::string_view id) {
  for (const ExtraRole& e : kExtraRoles) {
    if (e.id == id) {
      return &e;
    }
  }
  return nullptr;
}

fs::path join(fs::path base, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    base /= p;
  }
  return base;
}

// Gate for the versioned lookups below: other ids get none from resources_package_path and
// newest_version_dir.
bool is_resources_package(std::string_view id) {
  return id == "runtime/onnxruntime-directml-win-x64" || id == "runtime/sherpa-onnx-directml-win-x64" ||
         id == "runtime/paddleocr-v6-small";
}

// Compares whole components by text, without touching the disk: "/r/models/vad" is below
// "/r/models", "/r/models2" is not. A path equal to the base counts as below it, and ".." is
// folded first.
bool is_below(const fs::path& path, const fs::path& base) {
  const fs::path p = path.lexically_normal();
  const fs::path b = base.lexically_normal();
  auto [end_b, end_p] = std::mismatch(b.begin(), b.end(), p.begin(), p.end());
  // A trailing separator leaves an empty last component in `b`.
  return end_b == b.end() || (std::next(end_b) == b.end() && end_b->empty());
}

}  // namespace

// Built on first use and never changed afterwards, so the pointers find returns stay valid while
// the process runs.
const std::vector<StorageRole>& table() {
  static const std::vector<StorageRole> t = build_table();
  return t;
}

const StorageRole* find(std::string_view id) {
  for (const StorageRole& r : table()) {
    if (r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

fs::path join_components(const StorageRole& role, const fs::path& base) { return join(base, role.role_path); }

// A row's own legacy path goes first: "voice_profile/ecapa_tdnn_192" gives
// base/speaker/ecapa_tdnn_192. Other ids are cut at the first slash, so "tts/cosyvoice2-0_5b"
// gives base/tts/cosyvoice2-0_5b, and an id without a slash is a single folder.
fs::path relative_path(const fs::path& base, std::string_view id) {
  if (const StorageRole* row = find(id); row && !row->legacy_path.empty()) {
    return join(base, row->legacy_path);
  }
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) {
    return base / id;
  }
  return base / id.substr(0, slash) / id.substr(slash + 1);
}

std::optional<fs::path> resolve_in(const fs::path& root, const fs::path& legacy_base, std::string_view id) {
  const StorageRole* row = find(id);
  if (!row) {
    return std::nullopt;
  }
  fs::path role = join_components(*row, root);
  if (row->present(role)) {
    return role;
  }
  fs::path legacy = relative_path(legacy_base, id);
  if (row->present(legacy)) {
    return legacy;
  }
  // Neither place is complete. The role folder is returned all the same, so a path from here does
  // not prove that the package is installed.
  return role;
}

std::optional<fs::path> resolve(const StorageDirs& dirs, std::string_view id) {
  return resolve_in(dirs.content_root, dirs.data_dir, id);
}

std::optional<fs::path> seed_path(const fs::path& base, std::string_view id) {
  if (const StorageRole* row = find(id)) {
    return join_components(*row, base / "seed");
  }
  if (const ExtraRole* extra = find_extra(id)) {
    return join(base / "seed", split(extra->role_path));
  }
  return std::nullopt;
}

// The seed folder only has to exist; unlike resolve_in, this does not run the row's presence
// check.
fs::path resolve_existing(const fs::path& base, std::string_view id, const fs::path& fallback) {
  if (auto seed = seed_path(base, id); seed && present_at(*seed)) {
    return *seed;
  }
  return fallback;
}

std::optional<fs::path> legacy_models_path(const fs::path& base, std::string_view id) {
  if (find(id)) {
    return relative_path(base / "models", id);
  }
  if (const ExtraRole* extra = find_extra(id)) {
    return join(base / "models", split(extra->legacy_path));
  }
  return std::nullopt;
}

// Turns the path back into an id by building each known id's legacy folder and comparing. With
// base "/r", "/r/models/ocr/paddle" becomes "/r/seed/screen/text" if that exists. Paths outside
// "models", and paths to something inside a package folder, match no id and come back unchanged.
fs::path resolve_legacy_dir(const fs::path& base, const fs::path& path) {
  if (!is_below(path, base / "models")) {
    return path;
  }
  std::vector<std::string_view> ids;
  for (const StorageRole& r : table()) {
    ids.push_back(r.id);
  }
  for (const ExtraRole& e : kExtraRoles) {
    ids.push_back(e.id);
  }
  for (std::string_view id : ids) {
    if (legacy_models_path(base, id) == path) {
      return resolve_existing(base, id, path);
    }
  }
  return path;
}

std::optional<fs::path> resolve_model_file(const fs::path& base, std::string_view id, std::string_view file) {
  // Also what allows the two optionals below to be dereferenced: seed_path and legacy_models_path
  // have a value for every id in the extra list.
  if (!find_extra(id)) {
    return std::nullopt;
  }
  std::string mapped{file};
  if (id == "vad") {
    if (file == "ten-vad.onnx") {
      mapped = "vad.onnx";
    } else if (file == "silero_vad.onnx") {
      mapped = "vad-alt.onnx";
    } else if (file == "dnsmos_sig_bak_ovr.onnx") {
      mapped = "quality.onnx";
    }
  }
  // The seed copy is looked up by its new name, the legacy copy by the published one. For "vad"
  // and "silero_vad.onnx" that is seed/speech/vad/vad-alt.onnx, then models/vad/silero_vad.onnx.
  for (fs::path candidate : {*seed_path(base, id) / mapped, *legacy_models_path(base, id) / file}) {
    if (present_at(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Finds the row whose legacy folder equals `path` and resolves its id again, so the same path
// comes back when only the legacy copy is complete. Paths that match no row are returned as given.
fs::path path_for_legacy_dir(const fs::path& root, const fs::path& legacy_base, const fs::path& path) {
  for (const StorageRole& r : table()) {
    if (relative_path(legacy_base, r.id) == path) {
      if (auto resolved = resolve_in(root, legacy_base, r.id)) {
        return *resolved;
      }
      break;
    }
  }
  return path;
}

fs::path resources_dir(const fs::path& root, std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) {
    return root / "resources" / id;
  }
  return root / "resources" / id.substr(0, slash) / id.substr(slash + 1);
}

std::optional<fs::path> resources_package_path(const fs::path& root, std::string_view id, std::string_view sub) {
  if (!is_resources_package(id)) {
    return std::nullopt;
  }
  return resources_dir(root, id) / sub;
}

// Cuts at ".", "-" and "+" and keeps the parts that are wholly digits: "1.20.1-dev+3" gives 1, 20,
// 1, 3.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  // `<=` lets a last empty part through after a trailing separator; the test below drops it.
  while (start <= text.size()) {
    const auto end = text.find_first_of(".-+", start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Drops empty parts, parts with other characters such as "v6", and numbers too large for 64
    // bits.
    if (ec == std::errc{} && ptr == part.data() + part.size() && !part.empty()) {
      out.push_back(value);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> newest_version_dir(const fs::path& root, std::string_view id) {
  if (!is_resources_package(id)) {
    return std::nullopt;
  }
  return newest_version_in(resources_dir(root, id));
}

// Gives none when the folder is missing or has no sub-folders; plain files are passed over.
std::optional<fs::path> newest_version_in(const fs::path& folder) {
  std::optional<fs::path> best;
  std::vector<std::uint64_t> best_parts;
  std::error_code ec;
  for (fs::directory_iterator it{folder, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) {
      continue;
    }
    // The lists compare number by number, so "1.10" beats "1.9", which plain text order would
    // reverse, and "1.2.1" beats "1.2". A name without numbers gives an empty list, which loses to
    // any version but is still picked when nothing else is there.
    auto parts = version_parts(it->path().filename().string());
    // Equal versions: the name that sorts last, so the pick does not depend on listing order.
    if (!best || parts > best_parts || (parts == best_parts && it->path() > *best)) {
      best = it->path();
      best_parts = std::move(parts);
    }
  }
  return best;
}

// Shortens a published name to its part and precision, keeping the folder:
// "encoder-epoch-99-avg-1.int8.onnx" becomes "encoder.int8.onnx", and "a/joiner-epoch-99.onnx"
// becomes "a/joiner.onnx". Files that are not ".onnx", or that start with none of the three parts,
// keep their names.
std::optional<std::string> recognizer_part_name(std::string_view file) {
  const auto slash = file.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : file.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (!name.ends_with(".onnx")) {
    return std::nullopt;
  }
  // 5 is the length of ".onnx", which the test above has made certain is there.
  const std::string_view stem = name.substr(0, name.size() - 5);
  std::string_view part;
  for (std::string_view p : {"encoder", "decoder", "joiner"}) {
    if (stem.starts_with(p)) {
      part = p;
      break;
    }
  }
  if (part.empty()) {
    return std::nullopt;
  }
  const std::string lower = lowered(stem);
  std::string_view suffix;
  // Tested on the lower-cased stem, fp16 before int8. With "fp16" elsewhere than in a final
  // ".fp16", as in "encoder-fp16-v2", the file keeps its name, whereas "int8" may stand anywhere.
  if (lower.ends_with(".fp16")) {
    suffix = ".fp16";
  } else if (lower.find("fp16") != std::string::npos) {
    return std::nullopt;
  } else if (lower.find("int8") != std::string::npos) {
    suffix = ".int8";
  }
  std::string renamed = std::string{folder} + std::string{part} + std::string{suffix} + ".onnx";
  // A name already in the short form reports no change, so running the rule again does nothing.
  if (renamed == file) {
    return std::nullopt;
  }
  return renamed;
}

// None covers three cases: an unknown id, a row without a rule, and a rule that keeps this name.
std::optional<std::string> rename_rule(std::string_view id, std::string_view file) {
  const StorageRole* row = find(id);
  if (!row || !row->rename) {
    return std::nullopt;
  }
  return row->rename(file);
}

// Looks at the folder's direct entries only. `suffix` must be given in lower case, since only the
// file name is lowered before the comparison.
bool dir_has_suffix(const fs::path& folder, std::string_view suffix) {
  std::error_code ec;
  for (fs::directory_iterator it{folder, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    if (lowered(it->path().filename().string()).ends_with(suffix) && non_empty(it->path())) {
      return true;
    }
  }
  return false;
}

// Judged by the role path, not the id: "speech" is asr except for its "segment" and "speaker"
// folders, "screen" counts as runtime, and "voice" falls through to other.
Category category_of(const StorageRole& role) {
  const auto& p = role.role_path;
  if (p.empty()) {
    return Category::other;
  }
  if (p[0] == "speech") {
    if (p.size() > 1 && p[1] == "segment") return Category::segmenter;
    if (p.size() > 1 && p[1] == "speaker") return Category::voice_profile;
    return Category::asr;
  }
  if (p[0] == "text") return Category::mt;
  if (p[0] == "runtime" || p[0] == "screen") return Category::runtime;
  return Category::other;
}

}  // namespace kavrel::storage::roles
