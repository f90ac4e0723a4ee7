#pragma once
// The translation router as the pipeline's translation client reaches it.
// The router itself (model choice, cache, cloud fallback) is another
// service; until it is part of the build, unavailable_router() stands in for
// it and refuses every request with its "not available" text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"

namespace kavrel::pipeline::translation {

// A request's tag: what the request is for in its high 32 bits, a preview's
// revision within its segment in the low 32 bits.
inline constexpr std::uint32_t kSegmentTagKind = 0;  // a segment's translation
// The final translation of a segment whose caller asks for the improved
// translation afterwards (improved_translation below).
inline constexpr std::uint32_t kUpgradableFinalTagKind = 1;
inline constexpr std::uint32_t kPreviewTagKind = 2;  // a live-tail preview

constexpr std::uint64_t request_tag(std::uint32_t kind, std::uint32_t revision = 0) noexcept {
  return (static_cast<std::uint64_t>(kind) << 32) | revision;
}
constexpr std::uint32_t tag_kind(std::uint64_t tag) noexcept { return static_cast<std::uint32_t>(tag >> 32); }
constexpr std::uint32_t tag_revision(std::uint64_t tag) noexcept { return static_cast<std::uint32_t>(tag); }

// Source term -> the translation wanted for it, sent with a request.
using TermPairs = std::vector<std::pair<std::string, std::string>>;

struct RouterRequest {
  std::string text;
  std::string source;
  std::string target;
  std::optional<std::string> domain;
  // Handed to the router unchanged.
  std::uint64_t tag = 0;
  // The user's term pairs whose source occurs in the text; none when none does.
  std::optional<TermPairs> hotwords = std::nullopt;
};

// The service's improved translation of an earlier upgradable final.
struct ImprovedTranslation {
  std::string text;
  std::optional<std::string> processing_mode;
  // How sure its translator is of it, 0 to 1 (the least of what the service and the two texts say).
  std::optional<float> confidence = std::nullopt;
  friend bool operator==(const ImprovedTranslation&, const ImprovedTranslation&) = default;
};

struct RouterAnswer {
  std::string translated_text;
  std::string processing_mode;
  std::optional<std::string> domain_used;
  // Usage count of this translation, forwarded to the usage observer.
  std::uint64_t count = 0;
  // The router reported the usage itself.
  bool already_reported = false;
  // Why the cloud gave way to this computer's translator (mt::event_word); none otherwise.
  std::optional<std::string> fallback_reason = std::nullopt;
  // How sure the translator is of it, 0 to 1, when the router knows.
  std::optional<float> confidence = std::nullopt;
};

// The router's failure, as its display text ("Service temporarily unavailable").
struct RouterError {
  std::string text;
};

class MtRouter {
 public:
  virtual ~MtRouter() = default;
  // Ends early when `cancel` is cancelled (the caller then ignores the answer).
  virtual boost::asio::awaitable<std::expected<RouterAnswer, RouterError>> translate(
      RouterRequest request, runtime::CancellationToken cancel) = 0;
  // The improved translation of (text, target) after a request tagged
  // kUpgradableFinalTagKind; none when the router has none to give (the
  // default) or fetching it failed.
  virtual boost::asio::awaitable<std::optional<ImprovedTranslation>> improved_translation(std::string text,
                                                                                         std::string target);
  // The router falls back to an on-device translator when the cloud fails (false: the default).
  virtual bool local_fallback() const { return false; }
  // Whether the service the router asks answers, as far as the router knows: false once it left
  // a line unanswered in a line's time, until it answers again (true: the default).
  virtual bool service_answering() const { return true; }
  // A line waits for the service while the returned handle is held (none: nobody keeps count).
  virtual std::shared_ptr<void> line_waits() const { return nullptr; }
};

// "translation: the translation router is unavailable (none is installed in this engine)"; the
// word "unavailable" is what makes a failed final announce that results stay untranslated.
std::string router_unavailable_text();

// A router that refuses every request with router_unavailable_text().
std::shared_ptr<MtRouter> unavailable_router();

}  // namespace kavrel::pipeline::translation
