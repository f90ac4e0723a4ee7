/*
 * Describes the set-up state for JSON and works out its overall percentage. The word tables of the
 * enumerations serve twice: the JSON layer uses them for the published document, and the word
 * functions look up the same tables, so a log or a caller cannot show another word than the
 * document does. overall_progress only computes a number from the steps; status_doc writes
 * whatever `overall` the state already holds and does not recompute it.
 */
#include "core/contract/voice_setup.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace vs = kavrel::ops::voice_setup;

template <>
struct kj::Describe<vs::SetupPhase> {
  using E = vs::SetupPhase;
  static constexpr std::string_view name = "SetupPhase";
  // The first entry is also the fallback of word_of below, so the order matters: moving "idle"
  // from the front would change what an out-of-range phase reads as. The same holds for "runtime"
  // and "pending" in the next two tables.
  static constexpr std::array words = {word("idle", E::Idle), word("running", E::Running), word("ready", E::Ready),
                                       word("failed", E::Failed)};
};
KAVREL_JSON_DEFINE(vs::SetupPhase);

template <>
struct kj::Describe<vs::StepId> {
  using E = vs::StepId;
  static constexpr std::string_view name = "StepId";
  static constexpr std::array words = {word("runtime", E::Runtime), word("models", E::Models),
                                       word("driver", E::Driver), word("engine", E::Engine)};
};
KAVREL_JSON_DEFINE(vs::StepId);

template <>
struct kj::Describe<vs::StepState> {
  using E = vs::StepState;
  static constexpr std::string_view name = "StepState";
  static constexpr std::array words = {word("pending", E::Pending), word("active", E::Active), word("done", E::Done),
                                       word("failed", E::Failed), word("skipped", E::Skipped)};
};
KAVREL_JSON_DEFINE(vs::StepState);

template <>
struct kj::Describe<vs::SetupStep> {
  using T = vs::SetupStep;
  static constexpr std::string_view name = "SetupStep";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("state", &T::state),         field("done_bytes", &T::done_bytes),
                 field("total_bytes", &T::total_bytes), field("speed_bps", &T::speed_bps), field("detail", &T::detail),
                 field("raw", &T::raw)};
};
KAVREL_JSON_DEFINE(vs::SetupStep);

template <>
struct kj::Describe<vs::SetupState> {
  using T = vs::SetupState;
  static constexpr std::string_view name = "SetupState";
  static constexpr auto fields = std::tuple{field("phase", &T::phase), field("steps", &T::steps),
                                            field("overall", &T::overall), field("error", &T::error),
                                            field("seq", &T::seq)};
};
KAVREL_JSON_DEFINE(vs::SetupState);

namespace kavrel::ops::voice_setup {

namespace {

// The enumeration's word as declared above; a value outside it reads as the first word.
template <class E>
std::string_view word_of(E value) noexcept {
  // The lookup answers an empty text for a value that has no entry in the table, and that is what
  // selects the fallback on the next line.
  const std::string_view w = kj::detail::word_of(value);
  return w.empty() ? kj::Describe<E>::words[0].word : w;
}

}  // namespace

std::string_view phase_word(SetupPhase phase) noexcept { return word_of(phase); }

std::string_view phase_title(SetupPhase phase) noexcept {
  switch (phase) {
    case SetupPhase::Idle: return "Idle";
    case SetupPhase::Running: return "Running";
    case SetupPhase::Ready: return "Ready";
    case SetupPhase::Failed: return "Failed";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer. The answer
  // agrees with the fallback of phase_word.
  return "Idle";
}

std::string_view step_word(StepId id) noexcept { return word_of(id); }

std::string_view state_word(StepState state) noexcept { return word_of(state); }

std::uint32_t step_weight(StepId id) noexcept {
  // The four weights add up to 100, so with no step skipped a weight is also the step's share in
  // percent. The sum is not relied on, because overall_progress divides by the weights it actually
  // met.
  switch (id) {
    case StepId::Runtime: return 6;
    case StepId::Models: return 79;
    case StepId::Driver: return 5;
    case StepId::Engine: return 10;
  }
  return 0;
}

// Example: runtime done, models active at 50 of 100 bytes, driver skipped, engine pending. The
// denominator is 6 + 79 + 10 = 95, the numerator 6 + 39.5 = 45.5, and the result about 47.9.
float overall_progress(const std::vector<SetupStep>& steps) {
  double numerator = 0;
  double denominator = 0;
  for (const SetupStep& s : steps) {
    // Leaving before the denominator grows spreads a skipped step's share over the others, so a
    // run with skipped steps can still reach 100.
    if (s.state == StepState::Skipped) continue;
    const double weight = step_weight(s.id);
    denominator += weight;
    switch (s.state) {
      case StepState::Done: numerator += weight; break;
      case StepState::Active:
      case StepState::Failed:
        // Guards the division. The cap at 1 matters because the total may be an estimate that the
        // bytes done overtake; without it one step could earn more than its weight.
        if (s.total_bytes > 0) {
          numerator += weight * std::min(static_cast<double>(s.done_bytes) / static_cast<double>(s.total_bytes), 1.0);
        }
        break;
      default: break;
    }
  }
  // An empty list ends here as well as one with every step skipped, and the division below would
  // give 0/0.
  if (denominator == 0) return 100.0F;
  return static_cast<float>(std::clamp(numerator / denominator * 100.0, 0.0, 100.0));
}

json::Value status_doc(const SetupState& state) { return json::to_value(state); }

}  // namespace kavrel::ops::voice_setup
