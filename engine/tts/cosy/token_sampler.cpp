#include "engine/tts/cosy/token_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kavrel::tts::cosy {
namespace {

constexpr double kTwoPow53 = 9007199254740992.0;

// A uniform value in [0, scale) from a 64-bit word: its top 53 bits.
double uniform(std::uint64_t word, double scale) {
  return scale * static_cast<double>(word >> 11) * (1.0 / kTwoPow53);
}

}  // namespace

std::expected<std::uint32_t, std::string> sample_token(std::span<const float> logits,
                                                       std::span<const std::uint32_t> accepted, bool early,
                                                       ChaChaRng& rng, const SamplingParams& params) {
  if (logits.empty()) return std::unexpected(std::string{"no logits to sample from"});
  const std::size_t vocab = logits.size();
  const auto allowed = [&](std::size_t id) { return !(early && id == kTokenEndOfSpeech); };
  const auto value = [&](std::size_t id) {
    const float v = logits[id];
    return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
  };

  // 1-2. The allowed ids (with their logits, NaN read as minus infinity) and the largest logit.
  struct Candidate {
    float value;
    std::uint32_t id;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(vocab);
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t id = 0; id < vocab; ++id) {
    if (!allowed(id)) continue;
    const float v = value(id);
    candidates.push_back({v, static_cast<std::uint32_t>(id)});
    top = std::max(top, v);
  }
  if (candidates.empty()) return std::unexpected(std::string{"no logits to sample from"});
  const auto weight = [&](std::size_t id) {
    return std::exp(static_cast<double>(value(id) - top));
  };

  // 4. Highest logit first, the lower id first among equals: a strict total order.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.id < b.id;
  };
  // 5. Top-k: only the first k are found and sorted.
  const std::size_t k = std::min(candidates.size(), std::max<std::size_t>(params.top_k, 1));
  if (k < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k - 1), candidates.end(),
                     before);
  }
  std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), before);
  if (!std::isfinite(top)) return candidates.front().id;

  // 3. The normaliser.
  double normaliser = 0.0;
  for (std::size_t id = 0; id < vocab; ++id) {
    if (allowed(id)) normaliser += weight(id);
  }

  // 6. Nucleus: the candidate that crosses top_p is kept.
  std::vector<std::uint32_t> short_ids;
  std::vector<double> short_p;
  double running = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t id = candidates[i].id;
    const double p = weight(id) / normaliser;
    short_ids.push_back(id);
    short_p.push_back(p);
    running += p;
    if (running >= params.top_p || short_ids.size() == params.top_k) break;
  }

  // 7. The first draw.
  double total = 0.0;
  for (const double p : short_p) total += p;
  double u = uniform(rng.next_u64(), total);
  std::size_t chosen = short_p.size();
  for (std::size_t i = 0; i < short_p.size(); ++i) {
    if (u < short_p[i]) {
      chosen = i;
      break;
    }
    u -= short_p[i];
  }
  if (chosen == short_p.size()) {
    // A rounding remainder: the last position with any probability, else the first.
    chosen = 0;
    for (std::size_t i = short_p.size(); i-- > 0;) {
      if (short_p[i] > 0.0) {
        chosen = i;
        break;
      }
    }
  }
  const std::uint32_t token = short_ids[chosen];

  // 8. The repetition check over the last win_size accepted tokens.
  const std::size_t window = std::min(params.win_size, accepted.size());
  const auto recent = accepted.subspan(accepted.size() - window);
  const auto seen = static_cast<double>(std::count(recent.begin(), recent.end(), token));
  if (window == 0 || seen < params.tau_r * static_cast<double>(params.win_size)) return token;

  const double rest = normaliser - weight(token);
  if (!(rest > 0.0)) return token;
  u = uniform(rng.next_u64(), rest);
  std::optional<std::uint32_t> remembered;
  for (std::size_t id = 0; id < vocab; ++id) {
    if (id == token || !allowed(id)) continue;
    const double w = weight(id);
    if (u < w) return static_cast<std::uint32_t>(id);
    u -= w;
    if (w > 0.0) remembered = static_cast<std::uint32_t>(id);
  }
  return remembered.value_or(token);
}

}  // namespace kavrel::tts::cosy
