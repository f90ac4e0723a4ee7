/*
 * Loads a game's preset through a cache, builds an immutable ScreenPreset from the parsed
 * document, and computes screen rectangles from preset regions. ScreenPresets::load compares the
 * file's state with the cached entry and parses only on a difference; from_file then combines the
 * handling switches, the compiled chat grammar and the image settings. pick_region and
 * aspect_bucket depend on their arguments alone and never touch the cache. The entry map is the
 * shared state, guarded by the store's mutex. Replacing an entry leaves presets already handed out
 * intact, since callers hold shared pointers.
 */
#include "engine/ocr/frame/screen_preset.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/log/log.h"

namespace kavrel::ocr {

namespace {

using resources::packs::HandlingScalar;

struct FileState {
  PresetStamp stamp;
  std::uint64_t size = 0;
};

// A regular file gives its size and modification time; anything else counts as missing.
FileState look_at(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as that file. The empty result
  // has kind Missing and size 0.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  FileState out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.stamp.kind = PresetStamp::Kind::Time;
  out.stamp.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.stamp.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return out;
}

// The first entry wins if a key occurs twice. The pointer refers into `doc` and must not outlive
// it.
const resources::packs::HandlingValue* handling_value(const ScreenPresetDocument& doc, std::string_view key) {
  if (!doc.handling) return nullptr;
  for (const auto& [k, v] : *doc.handling)
    if (k == key) return &v;
  return nullptr;
}

// None covers three cases alike: no handling section, no such key, or a value that is not a
// boolean.
std::optional<bool> handling_bool(const ScreenPresetDocument& doc, std::string_view key) {
  const auto* v = handling_value(doc, key);
  const auto* s = v ? std::get_if<HandlingScalar>(v) : nullptr;
  const bool* b = s ? std::get_if<bool>(s) : nullptr;
  if (!b) return std::nullopt;
  return *b;
}

// The sum is formed in 64 bits and then clamped, so a rectangle near the edge of the coordinate
// range stops at the limit instead of wrapping: 2147483640 plus 20 gives 2147483647.
std::int32_t saturating_add(std::int32_t base, std::int64_t offset) {
  const std::int64_t sum = std::int64_t{base} + offset;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

namespace screen_preset {

HandlingFlags handling_flags(const ScreenPresetDocument& document) {
  HandlingFlags out;
  switch (resources::packs::preset_handling_mode(document)) {
    case 0: out.mode = PresetMode::Chat; break;
    case 1: out.mode = PresetMode::Screen; break;
    default: break;
  }
  out.drop_notices = handling_bool(document, "drop_notices");
  out.translate_names = handling_bool(document, "translate_names");
  return out;
}

std::optional<ChatProfile> preset_chat_profile(const ScreenPresetDocument& document) {
  if (!document.chat) return std::nullopt;
  ChatProfile p;
  p.schema = 1;
  p.game = document.game;
  p.channel_tags = document.chat->channel_tags;
  p.status_tags = document.chat->status_tags;
  p.location_marks = document.chat->location_marks;
  p.system = document.chat->system;
  p.require_anchor = document.chat->require_anchor;
  return p;
}

std::uint8_t aspect_bucket(std::uint32_t width, std::uint32_t height) {
  // The position in this array is the bucket number that regions are matched against, so
  // reordering it would change which regions fit.
  static constexpr std::array<double, 5> kReferences = {4.0 / 3.0, 1.6, 16.0 / 9.0, 2.37, 32.0 / 9.0};
  const double d = static_cast<double>(width) / static_cast<double>(height);
  // A ratio must lie within 4% of a reference to get its bucket. 2560x1080 is about 2.370 and
  // lands in bucket 3; 1280x1024 is 1.25, over 6% from 4:3, and stays kAspectOther.
  double best_error = 0.04;
  std::uint8_t bucket = kAspectOther;
  for (std::size_t i = 0; i < kReferences.size(); ++i) {
    const double error = std::abs(d - kReferences[i]) / kReferences[i];
    if (error <= best_error) {
      best_error = error;
      bucket = static_cast<std::uint8_t>(i);
    }
  }
  return bucket;
}

std::optional<records::ScreenRect> pick_region(const std::vector<PresetRegion>& regions, std::uint8_t mode,
                                               const records::ScreenRect& window, std::uint8_t window_mode,
                                               const records::ScreenRect& display) {
  if (window.width == 0 || window.height == 0 || regions.empty()) return std::nullopt;
  const std::uint8_t bucket = aspect_bucket(window.width, window.height);
  // An unknown window mode excludes nothing: regions that list window modes stay candidates but
  // earn no point for them.
  const bool mode_known = window_mode <= kFullscreen;
  const PresetRegion* best = nullptr;
  int best_score = -1;
  for (const PresetRegion& r : regions) {
    if (r.mode != mode || (r.aspect != kAspectAny && r.aspect != bucket)) continue;
    // An exact aspect outweighs a window mode match: a region for the right aspect with no listed
    // modes scores 2, one for any aspect with a matching mode scores 1, and both together score 3.
    // On equal scores the earlier region is kept, because the comparison below is strict.
    int score = r.aspect == bucket ? 2 : 0;
    if (mode_known && !r.window_modes.empty()) {
      if (std::ranges::find(r.window_modes, window_mode) == r.window_modes.end()) continue;
      score += 1;
    }
    if (score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  const records::ScreenRect& base = best->space == 0 ? window : display;
  // The base is checked only after the choice is final, so an empty display gives none even if a
  // window-based region also matched.
  if (base.width == 0 || base.height == 0) return std::nullopt;
  const double W = base.width;
  const double H = base.height;
  // The origin is held inside the base and the size is cut at its far edge, leaving at least one
  // pixel. With W 1920, x 0.75 and w 0.5, x0 is 1440 and the width shrinks from 960 to 480.
  const double x0 = std::clamp(std::round(best->x * W), 0.0, W - 1.0);
  const double y0 = std::clamp(std::round(best->y * H), 0.0, H - 1.0);
  const double w = std::min(W - x0, std::max(1.0, std::round(best->w * W)));
  const double h = std::min(H - y0, std::max(1.0, std::round(best->h * H)));
  records::ScreenRect out;
  out.x = saturating_add(base.x, static_cast<std::int64_t>(x0));
  out.y = saturating_add(base.y, static_cast<std::int64_t>(y0));
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  return out;
}

}  // namespace screen_preset

ScreenPreset ScreenPreset::from_file(const ScreenPresetDocument& document) {
  ScreenPreset p;
  const HandlingFlags flags = screen_preset::handling_flags(document);
  p.mode = flags.mode;
  p.drop_notices = flags.drop_notices;
  p.translate_names = flags.translate_names;
  p.game = document.game;
  p.regions = document.regions;
  if (document.handling) p.handling = *document.handling;
  if (auto profile = screen_preset::preset_chat_profile(document)) {
    // This must precede check_profile, which builds the grammar from the list. Only an explicit
    // false clears it; an unset switch keeps the entries.
    if (p.drop_notices == false) profile->system.clear();
    auto grammar = chat_grammar::check_profile(std::move(*profile));
    if (grammar) {
      p.grammar = std::move(*grammar);
    } else {
      // A rejected chat section leaves the grammar null, while regions and the other settings stay
      // usable.
      KLOG_WARN("[Auto OCR] Preset chat section not usable (game={}, error={})", p.game, grammar.error());
    }
  }
  // A non-finite factor is ignored and the default 1.0 stays; 3.0 becomes 2.0 and 0.5 becomes 1.0.
  if (document.upscale && std::isfinite(*document.upscale))
    p.upscale = std::clamp(static_cast<float>(*document.upscale), 1.0F, 2.0F);
  p.invert = document.invert;
  return p;
}

SharedScreenPreset ScreenPresets::load(std::string_view game) {
  if (!root_) return nullptr;
  const auto path = resources::packs::screen_preset_path(*root_, game);
  if (!path) return nullptr;
  // The state is taken before the file is read. If the file changes in between, the older stamp is
  // stored and the next load notices the difference and reads again.
  const FileState now = look_at(*path);
  std::lock_guard lock(m_);
  auto it = entries_.find(game);
  // The cached preset may be null: a file that could not be read as a preset is not parsed again
  // until its time or size changes.
  if (it != entries_.end() && it->second.stamp == now.stamp && it->second.size == now.size) return it->second.preset;
  if (now.stamp.kind == PresetStamp::Kind::Missing) {
    // A vanished file drops the cached preset but keeps the entry. A game that never had a file
    // gets no entry, so such lookups do not grow the map.
    if (it != entries_.end()) it->second = Entry{now.stamp, now.size, nullptr};
    return nullptr;
  }
  SharedScreenPreset preset;
  if (auto document = resources::packs::read_screen_preset(*root_, game)) {
    KLOG_INFO("[Auto OCR] Screen chat preset loaded (game={}, regions={}, chat={})", document->game,
              document->regions.size(), document->chat.has_value());
    preset = std::make_shared<const ScreenPreset>(ScreenPreset::from_file(*document));
  }
  if (it == entries_.end()) {
    entries_.emplace(std::string(game), Entry{now.stamp, now.size, preset});
  } else {
    it->second = Entry{now.stamp, now.size, preset};
  }
  return preset;
}

}  // namespace kavrel::ocr
