/*
 * Keeps the speech-recognition mode and backend in a JSON file and asks the engine whether the
 * standard mode is available. read() returns the stored pair untouched; read_migrated() builds on
 * it, replaces values this build cannot select and saves the result through write(). Each file
 * operation locks settings_files_lock() for itself, so none may be called with that lock held.
 * standard_mode_enabled() does not touch the file: it sends a snapshot of the given settings
 * through the supplied call.
 */
#include "client/config/asr_mode.h"

#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "client/config/settings.h"
#include "core/fs/read_file.h"
#include "core/json/op_error.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/records/settings.h"

namespace kavrel::config::detail {
// Receives the parsed file. Mode and backend are free text here, so a word this build does not
// know still parses and can be migrated.
struct AsrModeFile {
  std::uint32_t schema_version = 2;
  std::string mode;
  std::string backend;
};
}  // namespace kavrel::config::detail

KAVREL_JSON_DECLARE(kavrel::config::detail::AsrModeFile);

template <>
struct kavrel::json::Describe<kavrel::config::detail::AsrModeFile> {
  using T = kavrel::config::detail::AsrModeFile;
  static constexpr std::string_view name = "AsrModeFile";
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version), field("mode", &T::mode),
                                            field("backend", &T::backend)};
};
KAVREL_JSON_DEFINE(kavrel::config::detail::AsrModeFile);

namespace kavrel::config {
namespace {

constexpr std::string_view kAsrModeFile = "asr_mode.json";
constexpr std::size_t kMaxAsrModeBytes = 64 * 1024;


}  // namespace

namespace asr_mode_persist {

std::optional<AsrModePair> read(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kAsrModeFile;
  std::lock_guard lock(settings_files_lock());
  auto text = fs::read_file(path, kMaxAsrModeBytes);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<detail::AsrModeFile>(*text);
  if (!parsed) {
    log::warn("asr_mode.json: failed to parse, ignoring path={} error={}", path.string(), parsed.error().text());
    // Runs under the settings lock, so the file moved is the one that was just read.
    keep_aside(path, parsed.error().text());
    return std::nullopt;
  }
  // The schema version is not examined; bringing old values up to date is left to read_migrated().
  return AsrModePair{std::move(parsed->mode), std::move(parsed->backend)};
}

std::optional<AsrModePair> read() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return read(*dir);
}

// Reading and rewriting lock separately, because the mutex is not recursive and both steps take
// it. A stored "fast" with "other" comes back as "standard" with "sherpa-local" and is rewritten
// once; the next call finds nothing to change.
std::optional<AsrModePair> read_migrated(const std::filesystem::path& dir) {
  auto stored = read(dir);
  if (!stored) return std::nullopt;
  // The stored pair stays unchanged beside the copy, for the comparison and the log lines below.
  AsrModePair next = *stored;
  if (next.mode != kSelectableAsrMode) {
    log::info("asr_mode.json: mode \"{}\" is not selectable; using \"{}\"", stored->mode, kSelectableAsrMode);
    next.mode = std::string(kSelectableAsrMode);
  }
  if (next.backend != kSelectableAsrBackend) {
    log::warn("asr_mode.json: backend \"{}\" is inconsistent with mode \"{}\"; coercing to \"{}\"", stored->backend,
              next.mode, kSelectableAsrBackend);
    next.backend = std::string(kSelectableAsrBackend);
  }
  // Compares mode and backend only, so an older schema version alone does not cause a rewrite.
  if (next != *stored) {
    log::info("[ASR-MODE] asr_mode.json migrated: mode {} -> {}, backend {} -> {}", stored->mode, next.mode,
              stored->backend, next.backend);
    if (auto written = write(dir, next.mode, next.backend); !written) {
      log::warn("[ASR-MODE] could not rewrite the migrated asr_mode.json: {}", written.error().message());
    }
  }
  return next;
}

std::optional<AsrModePair> read_migrated() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return read_migrated(*dir);
}

std::expected<void, StepError> write(const std::filesystem::path& dir, std::string_view mode,
                                     std::string_view backend) {
  std::string text;
  // dump() throws on text that is not valid UTF-8; the failure becomes a StepError before any file
  // is touched.
  try {
    nlohmann::ordered_json doc;
    doc["schema_version"] = 2;
    doc["mode"] = mode;
    doc["backend"] = backend;
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(StepError{"serializing payload", e.what()});
  }
  {
    // Taken only for the file write; building the text needs no lock.
    std::lock_guard lock(settings_files_lock());
    if (auto written = write_settings_file(dir, kAsrModeFile, text); !written) return std::unexpected(written.error());
  }
  log::info("asr_mode persisted: mode={}, backend={} path={}", mode, backend, (dir / kAsrModeFile).string());
  return {};
}

std::expected<void, StepError> write(std::string_view mode, std::string_view backend) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(StepError{"resolving data dir", "no home folder"});
  return write(*dir, mode, backend);
}

}  // namespace asr_mode_persist

bool standard_mode_enabled(const EngineCall& call, const Config& config) {
  // Calling an empty std::function would throw, so a missing engine counts as "not enabled".
  if (!call) return false;
  json::Value args = json::Value::object();
  args["settings"] = json::to_value(engine_settings(config));
  auto reply = call("asr.standard_enabled", std::move(args));
  if (!reply || !reply->is_object()) return false;
  auto it = reply->find("enabled");
  // The type is checked before get<bool>(), which throws on other types. A reply with "enabled": 1
  // or "enabled": "true" therefore gives false.
  if (it == reply->end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

}  // namespace kavrel::config
