#pragma once
// What the game being played asks of translation and recognition: the translation
// domain of a session ("category:context"; a game gives "gaming:<game id>"), the
// recognition profile ("gaming" or "meeting"), and the gaming-mode observers that
// follow whether the current game's audio is heard.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::game {

struct TranslationDomain {
  std::string category;
  std::string context;

  // Trims the text and splits it at its first ':' (each part trimmed; the context is
  // "general" without one). Each part: 1 to 64 bytes of letters or digits of any script,
  // '_', '-' or '.'. The error names the trimmed text.
  static std::expected<TranslationDomain, std::string> parse(std::string_view text);
  // "category:context".
  std::string fmt() const;

  friend bool operator==(const TranslationDomain&, const TranslationDomain&) = default;
};

// The split and check of `parse`; on failure the trimmed text itself, for callers that word
// their own refusal.
std::expected<TranslationDomain, std::string> split_domain(std::string_view text);

// The domain of a session: the explicit choice when there is one (none when it does not
// parse), else "gaming:<game id>" for a game, else none.
std::optional<TranslationDomain> domain_for(const std::optional<std::string>& explicit_domain,
                                            const std::optional<std::string>& game_id);

// The recognition profile: the host's choice, else "gaming" in a game and "meeting" out of one.
std::string pipeline_profile(const std::optional<std::string>& choice, bool in_game);

using GamingModeObserver = std::function<void(bool gaming_on)>;

// The callbacks told when gaming mode should follow a change, in the order they were added.
class GamingModeObservers {
 public:
  void add(GamingModeObserver observer);
  // A copy of the list: callers call it without the lock held.
  std::vector<std::shared_ptr<const GamingModeObserver>> snapshot() const;
  // Calls each observer of a snapshot with `gaming_on`.
  void notify(bool gaming_on) const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<const GamingModeObserver>> list_;
};

}  // namespace kavrel::game
