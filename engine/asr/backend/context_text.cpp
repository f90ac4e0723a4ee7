/*
 * Hashes context text so that a backend's slot stores and applies it when the hash differs, and
 * replaces bias lines under their own lock.
 */
#include "engine/asr/backend/context_text.h"

#include "core/text/white_space.h"

namespace kavrel::asr::backend {

std::uint64_t fnv1a_64(std::string_view text) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::uint64_t context_hash(std::string_view text) noexcept {
  if (text::is_blank(text)) return 0;
  const std::uint64_t hash = fnv1a_64(text);
  return hash <= 1 ? 1 : hash;
}

bool set_text_if_changed(ContextTextSlot& slot, std::string_view text) {
  const std::uint64_t hash = context_hash(text);
  {
    std::lock_guard hold(slot.lock);
    if (slot.text && slot.hash == hash) return true;
    slot.hash = hash;
    if (hash == 0) slot.text.reset();
    else slot.text.emplace(text);
  }
  // Runs after the lock is released and with its own copy of the text, so the runner may take the
  // slot's lock without deadlock.
  if (hash != 0 && slot.apply) slot.apply(std::string(text), hash);
  return true;
}

bool set_lines(BiasLineSlot& slot, std::vector<std::string> lines) {
  std::lock_guard hold(slot.lock);
  slot.lines = std::move(lines);
  return true;
}

}  // namespace kavrel::asr::backend
