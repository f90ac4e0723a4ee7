/*
 * Builds a voice profile from its parts: create checks that the float count equals npc_count times
 * dim, takes over the data and scales each row to unit length in place, so that matching can use
 * plain dot products.
 */
#include "engine/npc/npc_profile.h"

#include <cmath>
#include <utility>

namespace kavrel::npc {

namespace {

constexpr float kRowNormFloor = 1e-10F;

void normalise_row(std::span<float> row) {
  float sum = 0.0F;
  for (float v : row) sum += v * v;
  const float norm = std::sqrt(sum);
  if (!(norm > kRowNormFloor)) return;  // zero rows (and NaN norms) are kept as stored
  for (float& v : row) v /= norm;
}

}  // namespace

std::expected<NpcProfile, std::string> NpcProfile::create(std::string game_id, std::string language,
                                                          std::vector<NpcEntry> entries, std::vector<float> data,
                                                          std::size_t npc_count, std::size_t dim) {
  std::size_t expected = 0;
  // A product that wrapped round could equal a short data length and pass the next check, and the
  // row loop would then run past the end of the buffer.
  if (__builtin_mul_overflow(npc_count, dim, &expected)) {
    return std::unexpected("Failed to create embedding matrix: " + std::to_string(npc_count) + "x" +
                           std::to_string(dim) + " floats overflow the addressable size");
  }
  if (data.size() != expected) {
    return std::unexpected("Embedding data length " + std::to_string(data.size()) + " doesn't match expected " +
                           std::to_string(expected) + " (" + std::to_string(npc_count) + "x" +
                           std::to_string(dim) + ")");
  }
  NpcProfile profile;
  profile.game_id_ = std::move(game_id);
  profile.language_ = std::move(language);
  profile.entries_ = std::move(entries);
  profile.matrix_ = std::move(data);
  profile.npc_count_ = npc_count;
  profile.dim_ = dim;
  for (std::size_t i = 0; i < npc_count; ++i) {
    // With dim 2, row 1 starts at float 2; a row of 3 and 4 has norm 5 and becomes 0.6 and 0.8.
    normalise_row({profile.matrix_.data() + i * dim, dim});
  }
  return profile;
}

}  // namespace kavrel::npc
