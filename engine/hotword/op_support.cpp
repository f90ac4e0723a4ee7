/*
 * Builds the error replies of hotword operations and adds one hotword to a running manager's set.
 * The request is trimmed into an entry, each term and the score are checked, and the set is
 * touched only after that, inside the manager's callback. A refusal at any step returns invalid
 * arguments and leaves the set unchanged.
 */
#include "engine/hotword/op_support.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/hotword/manager.h"

namespace kavrel::hotword {

ops::OpError error_reply(std::string_view context, HotwordError error) {
  return ops::OpError::engine(fmt::format("{}: {}", context, error.display()));
}

std::expected<void, ops::OpError> add_runtime_hotword(HotwordManager& manager, const RuntimeHotwordArgs& args) {
  HotwordEntry e;
  e.phrase = std::string(text::trim_white_space(args.phrase));
  for (const auto& v : args.variants) e.variants.emplace_back(text::trim_white_space(v));
  e.score = args.score.value_or(3.0f);

  // Pointers into the entry, taken once its variants are complete, since a growing vector would
  // move them.
  std::vector<const std::string*> terms{&e.phrase};
  for (const auto& v : e.variants) terms.push_back(&v);
  for (const std::string* t : terms) {
    if (t->empty()) return std::unexpected(ops::OpError::invalid_args("Hotword phrase cannot be empty"));
    if (text::scalar_count(*t) > 50)
      return std::unexpected(ops::OpError::invalid_args("Hotword phrase too long (max 50 characters)"));
    if (t->find(',') != std::string::npos)
      return std::unexpected(ops::OpError::invalid_args("Hotword phrase cannot contain a comma"));
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(e.score >= 0.0f && e.score <= 4.5f))
    return std::unexpected(ops::OpError::invalid_args(fmt::format("Invalid score {} (must be 0.0-{})", e.score, 4.5f)));

  const std::size_t n_terms = terms.size();
  const std::size_t length = text::scalar_count(e.phrase);
  const bool added = manager.with_set([&](HotwordSet& set, std::atomic<std::uint64_t>& count) {
    // Variants use up room as well: with 8 terms counted, a phrase with two variants would make 11
    // and is refused whole.
    if (count.load(std::memory_order_relaxed) + n_terms > kMaxRuntimeHotwordTerms) return false;
    count.fetch_add(n_terms, std::memory_order_relaxed);
    set.by_language["*"].push_back(e);
    // The move comes last because the language list above still needs the entry to copy.
    set.entries.push_back(std::move(e));
    set.update_fingerprint();
    return true;
  });
  if (!added)
    return std::unexpected(
        ops::OpError::invalid_args(fmt::format("Maximum {} runtime hotwords reached", kMaxRuntimeHotwordTerms)));
  log::info("[OPS] added a runtime hotword ({} characters)", length);
  return {};
}

}  // namespace kavrel::hotword
