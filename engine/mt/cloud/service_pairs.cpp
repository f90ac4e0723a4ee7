/*
 * Remembers the latest answer for each service and language pair, up to kMaxPairs of them. Both
 * note and answer build their key through key_of, so they agree on case and subtags. A rising
 * counter marks when each pair was last noted, and a mutex guards the map and the counter.
 */
#include "engine/mt/cloud/service_pairs.h"

#include <algorithm>

#include "core/lang/language_codes.h"
#include "core/text/ascii.h"

namespace kavrel::mt::cloud {

std::shared_ptr<ServicePairs> ServicePairs::global() {
  static const auto record = std::make_shared<ServicePairs>();
  return record;
}

std::optional<ServicePairs::Key> ServicePairs::key_of(std::string_view service, std::string_view source,
                                                      std::string_view target) {
  const auto from = lang::primary_subtag(source);
  const auto into = lang::primary_subtag(target);
  // If either language has no primary subtag there is no key: note then keeps nothing and answer
  // gives none.
  if (!from || !into) return std::nullopt;
  return Key{std::string(service), text::ascii_lower(*from), text::ascii_lower(*into)};
}

bool ServicePairs::note(std::string_view service, std::string_view source, std::string_view target, Answer answer) {
  auto key = key_of(service, source, target);
  std::lock_guard lock(m_);
  if (!key) return false;
  auto found = kept_.find(*key);
  if (found != kept_.end()) {
    // Repeating the same answer returns false but still renews the pair's place in the order.
    const bool changed = found->second.answer != answer;
    found->second = {answer, next_++};
    return changed;
  }
  if (kept_.size() >= kMaxPairs) {
    // Removes the pair noted longest ago; looking a pair up does not renew it.
    kept_.erase(std::ranges::min_element(kept_, {}, [](const auto& e) { return e.second.order; }));
  }
  kept_.emplace(std::move(*key), Kept{answer, next_++});
  return true;
}

std::optional<ServicePairs::Answer> ServicePairs::answer(std::string_view service, std::string_view source,
                                                         std::string_view target) const {
  const auto key = key_of(service, source, target);
  if (!key) return std::nullopt;
  std::lock_guard lock(m_);
  const auto found = kept_.find(*key);
  if (found == kept_.end()) return std::nullopt;
  return found->second.answer;
}

}  // namespace kavrel::mt::cloud
