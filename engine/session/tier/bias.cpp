/*
 * Gathers the user's vocabulary, dictionary terms and game terms as scored, classed entries and
 * has them cut down to one context string for the Qwen3-ASR decoder. refresh_session_settings
 * reads the vocabulary under the slot's lock, derives the languages from the settings and hands
 * both to qwen_biasing_text. The lock stays held until the text is built, because that function
 * works on the manager it was given.
 */
#include "engine/session/tier/bias.h"

#include <algorithm>
#include <utility>

#include "engine/asr/qwen/bias_terms.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::session::tier {
namespace {

namespace qctx = asr::qwen::context;

const std::string& shown_text(const hotword::HotwordEntry& entry) {
  return entry.display_form ? *entry.display_form : entry.phrase;
}

bool contains_code(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::string qwen_biasing_text(const hotword::HotwordManager* manager, const std::optional<std::string>& game_id,
                              const std::vector<std::string>& qwen_languages,
                              const std::vector<hotword::HotwordEntry>& vocabulary, bool include_dictionaries) {
  // Vocabulary written in Traditional characters is folded to Simplified when the decoder hears
  // Mandarin and no language whose writing keeps those characters.
  const bool fold_chinese =
      contains_code(qwen_languages, "zh") && !contains_code(qwen_languages, "yue") && !contains_code(qwen_languages, "ja");

  std::vector<asr::qwen::BiasingEntry> entries;
  for (const auto& item : vocabulary) {
    std::string term = shown_text(item);
    if (fold_chinese && zh_script::detect_script(term) == zh_script::Detected::Traditional) {
      term = zh_script::convert_han(std::move(term), zh_script::process_converters().to_simplified);
    }
    // Vocabulary goes in first, with class 0, and is not filtered here. Folding changed only the
    // local copy, so the stored entry keeps its Traditional spelling.
    entries.push_back({std::move(term), item.score, 0});
  }

  if (include_dictionaries && manager != nullptr) {
    for (const auto& language : qwen_languages) {
      for (const auto& term : manager->language_terms(language)) {
        const std::string& text = shown_text(term.entry);
        // The entry's own context wins over the qualifier that came with the term. Class 5 is left
        // out, a marked class 1 term becomes class 3, and every other class stays as it is.
        std::uint8_t cls = qctx::term_class(text, term.entry.context ? term.entry.context : term.qualifier, language);
        if (cls == 5) continue;
        if (cls == 1 && term.marked) cls = 3;
        entries.push_back({text, term.entry.score, cls});
      }
      if (game_id) {
        for (const auto& term : manager->game_terms(*game_id, language)) {
          entries.push_back({shown_text(term), term.score, 2});
        }
      }
    }
  }

  // No context at all becomes an empty string, so callers handle one kind of "nothing to bias".
  return qctx::build_context(entries, qctx::kSessionBudget).value_or(std::string{});
}

boost::asio::awaitable<std::string> refresh_session_settings(const Settings& settings,
                                                             hotword::HotwordManagerSlot& slot,
                                                             std::optional<std::string> game_id, bool gaming) {
  auto guard = co_await slot.lock();
  const std::shared_ptr<hotword::HotwordManager> manager = *guard;
  if (!manager) co_return std::string{};
  const auto vocabulary = manager->user_vocabulary();
  if (!gaming && vocabulary.empty()) co_return std::string{};
  const auto languages = qwen_languages(settings, is_standard(settings));
  co_return qwen_biasing_text(manager.get(), game_id, languages, vocabulary, gaming);
}

}  // namespace kavrel::session::tier
