/*
 * Finds the local voice engines' files on disk and asks for absent ones in the background. Paths
 * come from the resource resolver, or for Piper first from the installed package, and the presence
 * checks look at the disk anew at every call, so a finished download shows up without a restart.
 * The functions in service combine those checks into a readiness answer, status bits and a set of
 * callbacks. The state kept here between calls is the requeue gate and the set of ids already
 * logged as absent, each behind its own mutex.
 */
#include "engine/tts/local/engine_files.h"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log/log.h"
#include "engine/asr/qwen/runtime_location.h"
#include "engine/inference/llama/mtmd_context.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_resolver.h"
#include "engine/tts/cosy/cosy_engine.h"
#include "engine/models/model_locations.h"
#include "engine/tts/piper/piper_voice.h"
#include "platform/paths/paths.h"
#include "engine/tts/requests/engine_synth.h"

namespace kavrel::tts {

namespace fs = std::filesystem;

namespace resources {

// An id that does not parse as a key is not an error: it still gives a path, which need not exist,
// so callers test the files themselves.
fs::path resource_path(std::string_view id) {
  const auto resolver = asr::qwen::loader::resource_resolver();
  auto key = ::kavrel::resources::ResourceKey::parse(id);
  if (!key) return resolver.roots().store_root / fs::path(std::string(id));
  return resolver.path_for(*key);
}

fs::path resolve_cosy_file(const fs::path& folder, std::string_view name) {
  return cosy::service::model_file_alias(folder, name);
}

bool is_file_at_least(const fs::path& path, std::uint64_t min_bytes) noexcept {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  // On failure file_size returns the largest value of its type, which would pass every minimum;
  // the error code has to be tested before the size.
  const auto size = fs::file_size(path, ec);
  return !ec && size >= min_bytes;
}

std::vector<std::string> missing_cosy_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const auto name : kCosyFiles) {
    std::error_code ec;
    // The error code is not read because is_regular_file answers false on an error, so an
    // unreadable file is listed as missing.
    if (!fs::is_regular_file(resolve_cosy_file(folder, name), ec)) missing.emplace_back(name);
  }
  return missing;
}

// Stricter than missing_cosy_files: a file of zero bytes makes this false while that list stays
// empty.
bool cosy_files_complete(const fs::path& folder) {
  for (const auto name : kCosyFiles) {
    if (!is_file_at_least(resolve_cosy_file(folder, name), 1)) return false;
  }
  return true;
}

bool qwen_files_present(const fs::path& folder) {
  // A file of 1,048,576 bytes fails here and one of 1,048,577 passes, so a download cut short
  // early does not count.
  return is_file_at_least(folder / kTalkerFile, kQwenFileMinBytes) &&
         is_file_at_least(folder / kProjectorFile, kQwenFileMinBytes);
}

bool engine_files_present(bool use_cosyvoice) {
  if (use_cosyvoice) return service::tts_model_files().empty();
  return qwen_files_present(resource_path(kQwenTtsResource));
}

fs::path piper_voice_dir() {
  // The resource manager installs it as a package of its own (<data>/resources/other/<name>/<version>).
  if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
    // An installed package is taken only if its voice files are there; otherwise the resource
    // folder is returned without a check.
    if (auto dir = models::installed_package_dir(paths->data_dir, piper::kPiperCategoryFolder, piper::kPiperPackage);
        dir && piper::voice_files_present(*dir))
      return *dir;
  }
  return resource_path(piper::kPiperResource);
}

bool piper_voice_present() { return piper::voice_files_present(piper_voice_dir()); }

bool local_voice_ready(bool use_cosyvoice) {
  // With a CosyVoice2 file missing, Piper alone decides. Once the list is complete, the answer
  // depends on the multimodal runtime and Piper is no longer asked.
  if (use_cosyvoice && !engine_files_present(true)) return piper_voice_present();
  return service::mtmd_runtime_present() && engine_files_present(use_cosyvoice);
}

// Test and record happen under one lock, so two threads asking together cannot both be told yes. A
// refused call leaves the recorded time alone and does not prolong the wait.
bool RequeueGate::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard hold(lock_);
  if (last_) {
    // A clock that reads earlier than the last request cannot tell: not due.
    if (now < *last_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < kEngineFilesRequeue) {
      return false;
    }
  }
  last_ = now;
  return true;
}

RequeueGate& engine_files_gate() {
  static RequeueGate gate;
  return gate;
}

namespace {

std::string_view outcome_name(::kavrel::resources::QueueOutcome outcome) {
  switch (outcome) {
    case ::kavrel::resources::QueueOutcome::Queued: return "Queued";
    case ::kavrel::resources::QueueOutcome::AlreadyReady: return "AlreadyReady";
    case ::kavrel::resources::QueueOutcome::AlreadyInProgress: return "InProgress";
  }
  return "Queued";
}

// Whether `id` is newly found missing from the catalogue (true once per id and process), so a
// voice engine this build does not serve is noted once, not at every request.
bool first_absence(const std::string& id) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> noted;
  std::lock_guard hold(lock);
  return noted.insert(id).second;
}

// Both parameters are taken by value because the coroutine is detached and outlives its caller;
// its frame keeps the manager and the id alive across the wait.
boost::asio::awaitable<void> ask_for_files(std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                                           std::string id) {
  auto outcome = co_await manager->queue_acquire(id);
  if (outcome) {
    log::info("[TTS] voice engine files {}: {}", id, outcome_name(*outcome));
  } else if (outcome.error().kind == ::kavrel::resources::AcquireError::Kind::NotFoundInManifest) {
    // Not a failure: the catalogue does not offer this engine, and voice out goes on without it.
    if (first_absence(id)) log::info("[TTS] voice engine files {} are not in the catalogue; not fetched", id);
  } else {
    log::warn("[TTS] voice engine files {} could not be queued: {}", id, outcome.error().text);
  }
}

}  // namespace

void queue_engine_files(bool use_cosyvoice, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                        const boost::asio::any_io_executor& executor, RequeueGate& gate) {
  if (!manager) return;
  // The gate comes after the null test, so a call without a manager does not use up the interval.
  // It is taken before the outcome is known, so a failed request also waits 600 s, and one gate
  // serves both engines: asking for CosyVoice2 holds back Qwen3-TTS too.
  if (!gate.take(std::chrono::steady_clock::now())) return;
  std::string id(use_cosyvoice ? kCosyResource : kQwenTtsResource);
  boost::asio::co_spawn(executor, ask_for_files(std::move(manager), std::move(id)), boost::asio::detached);
}

void queue_engine_files(bool use_cosyvoice, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                        const boost::asio::any_io_executor& executor) {
  queue_engine_files(use_cosyvoice, std::move(manager), executor, engine_files_gate());
}

}  // namespace resources

namespace service {

bool mtmd_library_present(const fs::path& runtime_dir) {
  std::error_code ec;
  return fs::is_regular_file(runtime_dir / inference::llama::kMtmdLibrary, ec);
}

fs::path tts_runtime_dir(const fs::path& recognition_dir, const fs::path& voice_dir) {
  return mtmd_library_present(recognition_dir) ? recognition_dir : voice_dir;
}

fs::path tts_runtime_dir() {
  return tts_runtime_dir(asr::qwen::loader::llama_runtime_dir(), resources::resource_path(kVoiceRuntimeResource));
}

bool mtmd_runtime_present() { return mtmd_library_present(tts_runtime_dir()); }

std::vector<std::string> tts_model_files() { return resources::missing_cosy_files(resources::resource_path(kCosyResource)); }

std::uint8_t engine_status_bits(const std::vector<std::string>& missing_cosy, bool mtmd_present) noexcept {
  std::uint8_t bits = 0;
  // The bits are independent: missing files together with a missing library give 1 | 2 = 3, and 0
  // means neither was found.
  if (!missing_cosy.empty()) bits |= kStatusCosyFilesMissing;
  if (!mtmd_present) bits |= kStatusNoMtmdRuntime;
  return bits;
}

std::uint8_t engine_status_bits() { return engine_status_bits(tts_model_files(), mtmd_runtime_present()); }

// The callbacks capture nothing and look at the disk when called, so the returned object stays
// valid after later installs.
PayloadCheck installed_payloads() {
  return PayloadCheck{.model_files_missing = [] { return !tts_model_files().empty(); },
                      .runtime_library_missing = [] { return !mtmd_runtime_present(); },
                      .piper_missing = [] { return !resources::piper_voice_present(); },
                      .cloud_voice_speaks = {},
                      // The Piper voice speaks where CosyVoice2 is not installed (whether CosyVoice2
                      // can run here is the graphics processor's verdict, not this list).
                      .local_languages = [] {
                        // An empty list here means that CosyVoice2 is complete and Piper does not
                        // stand in for it.
                        if (tts_model_files().empty()) return std::vector<std::string>{};
                        return piper::installed_languages(resources::piper_voice_dir());
                      }};
}

}  // namespace service

}  // namespace kavrel::tts
