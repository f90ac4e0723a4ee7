#include "engine/resources/bundle_copies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;
namespace roles = storage::roles;

bool copy_there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

bool bundle_file_non_empty(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec)) return false;
  const auto size = stdfs::file_size(p, ec);
  return !ec && size > 0;
}

// The lower-cased names of the folder's entries that are valid UTF-8, in
// listing order, with their paths; false when the folder cannot be listed.
struct Entry {
  std::string lower;
  stdfs::path path;
};
bool list_names(const stdfs::path& folder, std::vector<Entry>& out) {
  std::error_code ec;
  stdfs::directory_iterator it{folder, ec};
  if (ec) return false;
  for (; !ec && it != stdfs::directory_iterator{}; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    out.push_back({text::ascii_lower(name), it->path()});
  }
  return true;
}

// A shipped legacy folder "<resources>/models/<rel>" as the role layout maps it.
stdfs::path shipped_dir(const stdfs::path& resources, const stdfs::path& rel) {
  return roles::resolve_legacy_dir(resources, resources / "models" / rel);
}

// Reads `want` bytes at `offset`; false on any error, an early end included.
bool read_exact(std::FILE* f, long offset, std::size_t want, std::vector<char>& buf, std::string& error) {
  if (std::fseek(f, offset, SEEK_SET) != 0) {
    error = std::strerror(errno);
    return false;
  }
  buf.resize(want);
  const std::size_t got = std::fread(buf.data(), 1, want, f);
  if (got != want) {
    error = std::ferror(f) ? std::string(std::strerror(errno)) : std::string("failed to fill whole buffer");
    return false;
  }
  return true;
}

bool holds_marker(const std::vector<char>& buf) {
  return std::search(buf.begin(), buf.end(), kStreamingMarker.begin(), kStreamingMarker.end()) != buf.end();
}

enum class MarkerScan { found, missing, unreadable };

MarkerScan scan_for_marker(const stdfs::path& file, std::string& error) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    error = std::strerror(errno);
    return MarkerScan::unreadable;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  std::error_code ec;
  const auto size = stdfs::file_size(file, ec);
  if (ec) {
    error = ec.message();
    return MarkerScan::unreadable;
  }
  if (size < 16) return MarkerScan::missing;
  std::vector<char> buf;
  const std::size_t head = static_cast<std::size_t>(std::min<std::uintmax_t>(size, kMarkerWindow));
  if (!read_exact(f, 0, head, buf, error)) return MarkerScan::unreadable;
  if (holds_marker(buf)) return MarkerScan::found;
  if (size > kMarkerWindow) {
    const std::uintmax_t from = size <= 2 * kMarkerWindow ? kMarkerWindow : size - kMarkerWindow;
    if (!read_exact(f, static_cast<long>(from), static_cast<std::size_t>(size - from), buf, error))
      return MarkerScan::unreadable;
    if (holds_marker(buf)) return MarkerScan::found;
  }
  return MarkerScan::missing;
}

}  // namespace

BundlePlaces bundle_places(const platform::PathEnv& env) {
  BundlePlaces places;
  if (!env.executable.empty() && env.executable.has_parent_path()) places.executable_dir = env.executable.parent_path();
  if (auto paths = platform::resolve_paths(env)) {
    if (!paths->resources_dir.empty()) places.resources_dir = paths->resources_dir;
    if (!paths->runtime_dir.empty()) places.runtime_dir = paths->runtime_dir;
  }
  return places;
}

std::optional<stdfs::path> bundle_copy_for(const BundlePlaces& places, std::string_view id) {
  if (!places.executable_dir) return std::nullopt;
  if (id == "runtime/llama-metal") {
    // The GPU build of the llama runtime, shipped with the application's runtimes.
    if (!places.runtime_dir) return std::nullopt;
    return *places.runtime_dir / "llama" / "libllama.so";
  }
  if (id == "runtime/llama-vulkan") return *places.executable_dir / "llama.dll";
  if (!places.resources_dir) return std::nullopt;
  const stdfs::path& r = *places.resources_dir;
  if (id == "vad/silero_vad") {
    if (auto file = roles::resolve_model_file(r, "vad", "silero_vad.onnx")) return *file;
    return r / "models" / "vad" / "silero_vad.onnx";
  }
  if (id == "asr/zipformer-en") return shipped_dir(r, "asr/zipformer-en") / "tokens.txt";
  if (id == "asr/zipformer-zh") return shipped_dir(r, "asr/zipformer-zh") / "tokens.txt";
  if (id == "asr/qwen3-asr-0_6b-fp16") return shipped_dir(r, "asr/qwen3-asr-0_6b-fp16") / "decoder.gguf";
  if (id == "runtime/paddleocr-v6-small") return shipped_dir(r, "ocr/paddle") / "v6-small" / "manifest.json";
  if (id == "asr/qwen3-asr-0_6b-encoder-v1")
    return shipped_dir(r, "asr/qwen3-asr-0_6b-encoder-v1") / "encoder.onnx";
  return std::nullopt;
}

bool qwen_asr_files_present(const BundlePlaces& places, std::string_view id) {
  const auto file = bundle_copy_for(places, id);
  if (!file || !copy_there(*file)) return false;
  const bool zipformer = id == "asr/zipformer-en" || id == "asr/zipformer-zh";
  if (zipformer && file->has_parent_path() && !bundle_encoder_is_streaming(file->parent_path())) return false;
  if (!file->has_parent_path()) return true;
  const stdfs::path folder = file->parent_path();
  if (id == "asr/qwen3-asr-0_6b-fp16") return small_model_payload_present(folder);
  if (id == "asr/qwen3-asr-0_6b-encoder-v1") {
    // The encoder slot is complete and carries its slot manifest.
    const auto* row = roles::find(id);
    return row && row->present(folder);
  }
  return true;
}

bool bundled_streaming_incompatible(const BundlePlaces& places, std::string_view id) {
  if (id != "asr/zipformer-en" && id != "asr/zipformer-zh") return false;
  const auto file = bundle_copy_for(places, id);
  if (!file || !copy_there(*file)) return false;
  return !bundle_encoder_is_streaming(file->parent_path());
}

bool bundle_encoder_is_streaming(const stdfs::path& folder) {
  std::vector<Entry> entries;
  std::optional<stdfs::path> pick;
  if (list_names(folder, entries)) {
    for (const Entry& e : entries) {
      if (!e.lower.starts_with("encoder") || !e.lower.ends_with(".onnx")) continue;
      if (e.lower.find("int8") != std::string::npos) {
        pick = e.path;
        break;
      }
      if (!pick) pick = e.path;
    }
  }
  if (!pick) {
    KLOG_WARN("No encoder .onnx found under bundled model dir {}", folder.string());
    return false;
  }
  std::string error;
  switch (scan_for_marker(*pick, error)) {
    case MarkerScan::found: return true;
    case MarkerScan::unreadable:
      KLOG_WARN("Could not read bundled encoder {} for validation: {} — assuming valid", pick->string(), error);
      return true;
    case MarkerScan::missing: break;
  }
  KLOG_WARN("Bundled encoder {} lacks streaming metadata marker '{}' — treating as offline/incompatible",
            pick->string(), kStreamingMarker);
  return false;
}

bool dir_has_onnx_with_prefix(const stdfs::path& folder, std::string_view prefix) {
  std::vector<Entry> entries;
  if (!list_names(folder, entries)) return false;
  return std::ranges::any_of(entries, [&](const Entry& e) { return e.lower.starts_with(prefix) && e.lower.ends_with(".onnx"); });
}

bool transducer_dir_complete(const stdfs::path& folder) {
  return copy_there(folder / "tokens.txt") && dir_has_onnx_with_prefix(folder, "decoder") &&
         dir_has_onnx_with_prefix(folder, "joiner") && bundle_encoder_is_streaming(folder);
}

bool small_model_payload_present(const stdfs::path& folder) {
  return bundle_file_non_empty(folder / "decoder.gguf") && bundle_file_non_empty(folder / "mmproj.gguf") &&
         bundle_file_non_empty(folder / "encoder.onnx");
}

bool segmenter_payload_present(const stdfs::path& folder) {
  return copy_there(folder / "model.onnx") && copy_there(folder / "tokenizer.json");
}

}  // namespace kavrel::resources
