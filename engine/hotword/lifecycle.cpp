#include "engine/hotword/lifecycle.h"

#include <chrono>
#include <filesystem>

#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "engine/host/event_sink.h"
#include "engine/host/gaming_events.h"
#include "engine/hotword/asr_integration.h"
#include "engine/hotword/user_entry.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;

std::string stamp_of(std::string_view language, const HotwordManager& manager) {
  return std::string(language) + "_" + std::to_string(manager.fingerprint());
}

struct Exported {
  asr_integration::HotwordExport hotwords;
  // The same export of the prompt's words only.
  asr_integration::HotwordExport prompt;
};

// The export on the blocking pool, over copies taken under the slot's lock. A named
// type rather than a capturing lambda: g++ 12 mis-destroys init-captures of a lambda
// built inside a co_await.
struct ExportJob {
  std::vector<HotwordEntry> entries;
  ExportSettings settings;
  std::string language;
  bool japanese = false;
  // The generic dictionaries' phrases and variants, which a prompt leaves out.
  std::vector<std::string> generic;

  Exported operator()() {
    std::vector<HotwordEntry> prompt;
    for (const auto& e : entries) {
      if (from_user_vocabulary(e) || std::ranges::find(generic, e.phrase) == generic.end()) prompt.push_back(e);
    }
    const auto full = HotwordManager::from_entries(std::move(entries), settings);
    const auto words = HotwordManager::from_entries(std::move(prompt), std::move(settings));
    return {asr_integration::export_hotwords(*full, language, japanese),
            asr_integration::export_hotwords(*words, language, japanese)};
  }
};

std::vector<std::string> generic_phrases(const HotwordManager& manager, std::string_view language) {
  std::vector<std::string> out;
  for (auto& [slang, e] : manager.generic_dictionaries(language)) {
    out.push_back(std::move(e.phrase));
    for (auto& v : e.variants) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

ManagerEnvironment notifying_environment(std::weak_ptr<host::EventSink> sink) {
  ManagerEnvironment env = ManagerEnvironment::system();
  env.vocabulary_kept_aside = [sink = std::move(sink)](const stdfs::path& aside) {
    if (auto live = sink.lock())
      host::notify_file_kept_aside(*live, "vocabulary-kept-aside",
                                   "Your vocabulary file could not be read, so Kavrel started a new, empty one.", aside);
  };
  return env;
}

boost::asio::awaitable<std::expected<InitializeOutcome, std::string>> initialize_manager(std::string dir,
                                                                                        HotwordManagerSlot& slot,
                                                                                        bool deploy_bundled,
                                                                                        ManagerEnvironment env) {
  auto held = co_await slot.lock();
  if (*held) co_return InitializeOutcome{false};
  const stdfs::path path(dir);
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    // The player's vocabulary lives here: the folder is theirs alone.
    if (auto made = fs::create_dirs_private(path); !made)
      co_return std::unexpected("Failed to create hotwords directory: " + made.error().message());
  }
  if (deploy_bundled) HotwordManager::remove_deployed_dictionaries(path);
  ExportSettings settings;
  settings.directory = dir;
  auto manager = HotwordManager::create(path, std::move(settings), std::move(env));
  if (!manager) co_return std::unexpected("Failed to initialize hotword manager: " + manager.error().display());
  (*manager)->wire_served_dir();
  *held = std::move(*manager);
  log::info("[HOTWORD] manager initialized at {}", dir);
  co_return InitializeOutcome{true};
}

HotwordLifecycle::HotwordLifecycle(std::shared_ptr<HotwordManagerSlot> slot) : slot_(std::move(slot)) {}

std::optional<std::string> HotwordLifecycle::current_language() const {
  std::shared_lock lock(language_mutex_);
  return current_language_;
}

std::optional<std::shared_ptr<const std::string>> HotwordLifecycle::cached_hotwords(std::string_view language) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(std::string(language));
  if (it == cache_.end()) return std::nullopt;
  return it->second.text;
}

std::shared_ptr<const std::string> HotwordLifecycle::cached_prompt_words(std::string_view language) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(std::string(language));
  return it == cache_.end() ? nullptr : it->second.prompt;
}

boost::asio::awaitable<std::expected<void, std::string>> HotwordLifecycle::load_for_language(std::string language,
                                                                                            runtime::Runtime& rt,
                                                                                            host::EventSink& sink) {
  {
    std::unique_lock lock(language_mutex_);
    current_language_ = language;
  }
  auto held = co_await slot_->lock();
  const std::shared_ptr<HotwordManager> manager = *held;
  if (!manager) co_return std::unexpected(std::string("HotwordManager not initialized"));
  const std::string stamp = stamp_of(language, *manager);
  {
    std::lock_guard cache_lock(cache_mutex_);
    if (auto it = cache_.find(language); it != cache_.end() && it->second.stamp == stamp) {
      host::emit_hotword_loading_started(sink, language, host::HotwordSource::Disk);
      const auto count = manager->read_dictionaries(language).size();
      host::emit_hotword_loaded(sink, language, count, 0);
      co_return std::expected<void, std::string>{};
    }
  }
  host::emit_hotword_loading_started(sink, language, host::HotwordSource::Fresh);
  const auto started = std::chrono::steady_clock::now();
  ExportJob job{manager->read_dictionaries(language), manager->export_settings(), language,
                asr_integration::is_japanese(language), generic_phrases(*manager, language)};
  held.unlock();

  auto exported = co_await runtime::run_blocking(rt, std::move(job));
  if (!exported) {
    const HotwordError e = HotwordError::export_failed("Task join error: " + exported.error().message);
    log::error("Failed to export hotwords for {}: {}", language, e.display());
    host::emit_hotword_load_error(sink, language, e.display());
    co_return std::unexpected("Failed to export hotwords: " + e.display());
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::uint64_t ms =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) : 0;
  const auto prompt = exported->prompt.count > 0 ? exported->prompt.text : nullptr;
  {
    std::lock_guard cache_lock(cache_mutex_);
    cache_.insert_or_assign(language, CacheEntry{exported->hotwords.text, prompt, stamp});
  }
  log::info("Hotwords loaded for {}: {} entries ({}ms)", language, exported->hotwords.count, ms);
  host::emit_hotword_loaded(sink, language, exported->hotwords.count, ms);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> HotwordLifecycle::reload_dictionaries(runtime::Runtime& rt,
                                                                                              host::EventSink& sink) {
  log::info("Dictionaries changed, re-reading them and invalidating the export cache");
  {
    auto held = co_await slot_->lock();
    if (const std::shared_ptr<HotwordManager> manager = *held) {
      if (auto ok = manager->reload(); !ok)
        log::warn("Failed to re-read hotword dictionaries ({}); keeping the previously loaded set", ok.error().display());
    }
  }
  {
    std::lock_guard cache_lock(cache_mutex_);
    cache_.clear();
  }
  std::expected<void, std::string> done;
  if (const auto language = current_language()) {
    log::info("Re-exporting hotwords for current language: {}", *language);
    done = co_await load_for_language(*language, rt, sink);
  }
  std::vector<ReloadListener> listeners;
  {
    std::lock_guard lock(listener_mutex_);
    std::erase_if(listeners_, [](const auto& l) { return l.first.expired(); });
    for (const auto& l : listeners_) listeners.push_back(l.second);
  }
  for (const auto& listener : listeners) co_await listener(sink);
  co_return done;
}

void HotwordLifecycle::follow_reloads(std::weak_ptr<const void> owner, ReloadListener listener) {
  std::lock_guard lock(listener_mutex_);
  std::erase_if(listeners_, [](const auto& l) { return l.first.expired(); });
  listeners_.emplace_back(std::move(owner), std::move(listener));
}

std::vector<std::string> game_hotword_resource_ids(std::string_view game, std::string_view language) {
  std::vector<std::string> ids{"hotword/games/" + std::string(game) + "/" + std::string(language)};
  if (game == "delta_force") ids.push_back("hotword/games/deltaforce/" + std::string(language));
  return ids;
}

}  // namespace kavrel::hotword
