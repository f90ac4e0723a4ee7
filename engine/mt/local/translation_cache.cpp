#include "engine/mt/local/translation_cache.h"

#include <fmt/format.h>

#include "engine/host/time_source.h"

namespace kavrel::mt {

TranslationCache::TranslationCache(std::size_t capacity, Duration lifetime, std::shared_ptr<host::TimeSource> time)
    : capacity_(capacity), lifetime_(lifetime), time_(time ? std::move(time) : host::system_time()) {}

std::string TranslationCache::key_for(std::string_view source, std::string_view target, std::string_view text) {
  return fmt::format("{}:{}:{}:{}", source, target, text.size(), text);
}

std::optional<std::string> TranslationCache::get(const std::string& key) {
  if (entries_.empty()) return std::nullopt;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Duration now = time_->monotonic();
  const Duration age = it->second.stored > now ? Duration{0} : now - it->second.stored;
  if (age < lifetime_) return it->second.translation;
  entries_.erase(it);
  return std::nullopt;
}

void TranslationCache::put(std::string key, std::string translation) {
  entries_.insert_or_assign(std::move(key), Entry{std::move(translation), time_->monotonic()});
}

}  // namespace kavrel::mt
