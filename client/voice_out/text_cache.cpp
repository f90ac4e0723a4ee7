#include "client/voice_out/text_cache.h"

#include <nlohmann/json.hpp>

namespace kavrel::client::voice_out {

namespace {

// The translated line's fields voice out reads, as keys and as positions of
// the record's array form (17 values in declaration order).
struct LineField {
  const char* key;
  std::size_t index;
};
constexpr LineField kId{"id", 0};
constexpr LineField kTranslatedText{"translatedText", 2};
constexpr LineField kTargetLanguage{"targetLanguage", 4};
constexpr LineField kSource{"source", 5};
constexpr std::size_t kLineFields = 17;

// The line's field as text; none when missing or not a text.
std::optional<std::string> text_field(const json::Value& line, LineField f) {
  const json::Value* v = nullptr;
  if (line.is_object()) {
    auto it = line.find(f.key);
    if (it != line.end()) v = &*it;
  } else if (line.is_array() && line.size() == kLineFields) {
    v = &line[f.index];
  }
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The result's "message", in either form of the result.
const json::Value* message_of(const json::Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("message");
    return it == payload.end() ? nullptr : &*it;
  }
  if (payload.is_array() && payload.size() == 1) return &payload[0];
  return nullptr;
}

}  // namespace

std::optional<Spoken> TextCache::get(std::string_view id) const {
  std::lock_guard held(lock_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TextCache::put(std::string_view id, Spoken spoken) {
  std::lock_guard held(lock_);
  auto [it, inserted] = entries_.insert_or_assign(std::string(id), std::move(spoken));
  if (inserted) order_.push_back(it->first);
  while (order_.size() > kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void TextCache::note_translation(const json::Value& payload) {
  const json::Value* line = message_of(payload);
  if (!line || !(line->is_object() || line->is_array())) return;
  // A line missing a field it must have is not a readable result.
  auto source = text_field(*line, kSource);
  auto translated = text_field(*line, kTranslatedText);
  auto target = text_field(*line, kTargetLanguage);
  if (!source || !translated || !target) return;
  if (*source != "microphone" || translated->empty()) return;
  put(text_field(*line, kId).value_or(""), Spoken{std::move(*translated), std::move(*target)});
}

std::size_t TextCache::size() const {
  std::lock_guard held(lock_);
  return entries_.size();
}

}  // namespace kavrel::client::voice_out
