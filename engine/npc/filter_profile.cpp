/*
 * Maps the two profile records to JSON and chooses the profile for a game. The Describe tables
 * drive the parse that load_filter_profile runs on the text from read_file, and their defaults
 * fill in absent keys. A missing or malformed file only moves the choice on to the next source, so
 * the caller is always handed a profile.
 */
#include "engine/npc/filter_profile.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/log/log.h"
#include "engine/npc/data_paths.h"
#include "engine/storage/game_id.h"

namespace kn = kavrel::npc;
using kavrel::json::field;

template <>
struct kavrel::json::Describe<kn::KeepRuleParams> {
  using T = kn::KeepRuleParams;
  static constexpr std::string_view name = "KeepRuleParams";
  // Order matters: a record written as an array is matched by position, so a field inserted in the
  // middle would shift the values after it. The defaults repeat the member initialisers in the
  // header and have to change with them.
  static constexpr auto fields = std::tuple{
      field("cutoff_hz_max", &T::cutoff_hz_max).defaulted(6000.0F),
      field("crest_db_min", &T::crest_db_min).defaulted(18.0F),
      field("mod_depth_min", &T::mod_depth_min).defaulted(0.8F),
      field("votes_required", &T::votes_required).defaulted(std::uint8_t{2})};
};
KAVREL_JSON_DEFINE(kn::KeepRuleParams);

template <>
struct kavrel::json::Describe<kn::GameFilterProfile> {
  using T = kn::GameFilterProfile;
  static constexpr std::string_view name = "GameFilterProfile";
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version).defaulted(std::uint32_t{1}),
      field("game_id", &T::game_id).defaulted(),
      field("tuned", &T::tuned).defaulted(false),
      field("has_ingame_vc", &T::has_ingame_vc).defaulted(true),
      field("fingerprint_langs", &T::fingerprint_langs).defaulted(),
      field("fp_threshold", &T::fp_threshold).defaulted(std::uint32_t{10}),
      field("keep_overrides_fingerprint", &T::keep_overrides_fingerprint).defaulted(true),
      field("fp_hard_threshold", &T::fp_hard_threshold).defaulted(std::uint32_t{0}),
      field("keep_rule", &T::keep_rule).defaulted(),
      field("residual_keep_rule", &T::residual_keep_rule).defaulted(kn::kDefaultResidualKeepRule)};
};
KAVREL_JSON_DEFINE(kn::GameFilterProfile);

namespace kavrel::npc {

namespace {

// Profiles are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

// Returns nothing when the file cannot be opened or the stream breaks; an empty file gives empty
// text instead.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The last, short block makes read() fail, yet gcount() still holds its size: 5000 bytes arrive
  // as 4096 and then 904.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Stops at 257 blocks (1,052,672 bytes), just past the limit, so the size check in the parse
    // still sees an oversized text.
    if (text.size() > kMaxProfileBytes) break;  // the reader refuses it below
  }
  // Only bad() signals an error here, since reaching the end of the file also sets the fail bit.
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view word(bool b) { return b ? "true" : "false"; }

}  // namespace

GameFilterProfile built_in_filter_profile() {
  GameFilterProfile p;
  p.game_id = std::string{kBuiltInProfileGame};
  p.tuned = true;
  p.has_ingame_vc = true;
  p.fp_hard_threshold = 30;
  return p;
}

GameFilterProfile load_filter_profile(std::string_view game_id) {
  if (auto path = paths::filter_profile_path(game_id)) {
    if (auto text = read_file(*path)) {
      json::ReadOptions options;
      options.max_bytes = kMaxProfileBytes;
      auto parsed = json::from_text<GameFilterProfile>(*text, options);
      if (parsed) {
        // An id given in the file is kept, even if it differs from the requested one.
        if (parsed->game_id.empty()) parsed->game_id = std::string{game_id};
        KLOG_INFO("[GAMING] filter profile loaded from {} (tuned={}, vc={})", path->string(), word(parsed->tuned),
                  word(parsed->has_ingame_vc));
        return std::move(*parsed);
      }
      KLOG_WARN("[GAMING] filter profile {} unparseable ({}), using template", path->string(),
                parsed.error().text());
    }
  }
  if (game_id == kBuiltInProfileGame) {
    KLOG_INFO("[GAMING] built-in filter profile for {} (tuned)", game_id);
    return built_in_filter_profile();
  }
  // A refused game id is not written to the log.
  if (game::validate_game_id(game_id)) {
    KLOG_INFO("[GAMING] no filter profile for a refused game id \u2014 untuned, game stream passes through");
  } else {
    KLOG_INFO("[GAMING] no filter profile for {} \u2014 untuned, game stream passes through", game_id);
  }
  GameFilterProfile p;
  p.game_id = std::string{game_id};
  return p;
}

}  // namespace kavrel::npc
