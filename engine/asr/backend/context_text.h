#pragma once
// Slots that the recognition and translation backends keep for text handed to
// their models: the context text (applied only when it really changes) and the
// bias lines.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::backend {

// FNV-1a, 64-bit, over the bytes of `text`.
std::uint64_t fnv1a_64(std::string_view text) noexcept;

// The hash a context text is kept under: 0 ("no text") for a text that is blank after
// trimming white space; otherwise the FNV-1a hash of the whole untrimmed text, with 0
// and 1 both taken as 1.
std::uint64_t context_hash(std::string_view text) noexcept;

// One backend's context text. `apply` is the backend's job runner: it takes the new
// text and its hash and applies them to the model, away from the caller; it is
// called outside the slot's lock.
struct ContextTextSlot {
  using JobRunner = std::function<void(std::string text, std::uint64_t hash)>;

  explicit ContextTextSlot(JobRunner runner) : apply(std::move(runner)) {}

  std::mutex lock;
  std::uint64_t hash = 0;
  std::optional<std::string> text;
  JobRunner apply;
};

// Stores `text` unless the slot already holds a text of the same hash; a blank text
// clears the slot. A stored text that is not blank goes to the job runner. Always true.
bool set_text_if_changed(ContextTextSlot& slot, std::string_view text);

// One backend's bias lines.
struct BiasLineSlot {
  std::mutex lock;
  std::vector<std::string> lines;
};

// Replaces the slot's lines. Always true.
bool set_lines(BiasLineSlot& slot, std::vector<std::string> lines);

}  // namespace kavrel::asr::backend
