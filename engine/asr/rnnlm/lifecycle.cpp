#include "engine/asr/rnnlm/lifecycle.h"

#include <system_error>
#include <utility>

#include "core/lang/language_sets.h"
#include "core/log/log.h"
#include "engine/storage/game_id.h"

namespace kavrel::rnnlm {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kOfflineFile = "rescore.int8.onnx";
constexpr std::string_view kStreamingFile = "with-state.int8.onnx";

std::string_view model_file(bool rescore) noexcept { return rescore ? kOfflineFile : kStreamingFile; }
std::string_view format_name(bool rescore) noexcept { return rescore ? "Offline" : "Streaming"; }

// The file system can report the path's metadata (links followed); any error is "missing".
bool present(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  return !ec && stdfs::exists(status);
}

std::optional<RnnlmSelection> found(const RnnlmLifecycle& lifecycle, const stdfs::path& folder, bool rescore,
                                    std::optional<std::string> game, RnnlmSource source) {
  const stdfs::path model = folder / model_file(rescore);
  if (!present(model)) return std::nullopt;
  RnnlmSelection out;
  out.model_path = model.string();
  out.lodr_fst_path = lodr_fst_path(folder);
  out.scale = lifecycle.scale();
  out.lodr_scale = kLodrScale;
  out.game = std::move(game);
  out.source = source;
  return out;
}

// None, or Some("id").
std::string debug_game(const std::optional<std::string>& game) {
  return game ? "Some(\"" + *game + "\")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? ", \"" : "\"") + codes[i] + "\"";
  return out + "]";
}

bool changed(const std::optional<RnnlmSelection>& before, const std::optional<RnnlmSelection>& now) {
  if (!before || !now) return before.has_value() != now.has_value();
  // Component by component: "a//b" and "a/b" name one file.
  return stdfs::path(before->model_path) != stdfs::path(now->model_path);
}

}  // namespace

stdfs::path root_dir(const platform::PathEnv& env) {
  stdfs::path base;
  if (auto paths = platform::resolve_paths(env)) {
    base = paths->data_dir;
  } else {
    base = stdfs::path(".") / ".local" / "share" / "kavrel";
  }
  return base / "data" / "rnnlm";
}

std::string_view source_name(RnnlmSource source) noexcept {
  switch (source) {
    case RnnlmSource::PerGame: return "per-game";
    case RnnlmSource::Gaming: return "gaming";
    case RnnlmSource::Base: break;
  }
  return "base";
}

void log_applied(const RnnlmLifecycle& lifecycle, const std::vector<std::string>& languages) {
  for (const std::string& language : languages) {
    if (const auto selection = lifecycle.selection_for_language(language)) {
      KLOG_INFO("[RNNLM] Setting {} RNNLM for {} (lodr={})", source_name(selection->source), language,
                selection->lodr_fst_path.has_value());
    } else {
      KLOG_INFO("[RNNLM] Clearing RNNLM for {}", language);
    }
  }
}

std::optional<std::string> lodr_fst_path(const stdfs::path& folder) {
  stdfs::path fst = folder / "2gram.fst";
  if (!present(fst)) return std::nullopt;
  return fst.string();
}

std::optional<RnnlmSelection> resolve(const RnnlmLifecycle& lifecycle, std::string_view language,
                                      const std::optional<std::string>& game, bool rescore) {
  const stdfs::path& root = lifecycle.root();
  if (game) {
    if (auto s = found(lifecycle, root / "games" / *game / language, rescore, game, RnnlmSource::PerGame)) return s;
  }
  if (auto s = found(lifecycle, root / "gaming" / language, rescore, std::nullopt, RnnlmSource::Gaming)) return s;
  if (auto s = found(lifecycle, root / "base" / language, rescore, std::nullopt, RnnlmSource::Base)) return s;
  const stdfs::path other = root / "base" / language / model_file(!rescore);
  if (present(other)) {
    KLOG_WARN(
        "RNNLM for {} present as {} ({}) but the recognizer needs {} ({}). Re-export the model in the matching "
        "format. Acoustic-only decoding for now.",
        language, format_name(!rescore), other.string(), format_name(rescore), model_file(rescore));
  }
  return std::nullopt;
}

std::optional<RnnlmSelection> resolve_base(const RnnlmLifecycle& lifecycle, std::string_view language, bool rescore) {
  return found(lifecycle, lifecycle.root() / "base" / language, rescore, std::nullopt, RnnlmSource::Base);
}

RnnlmLifecycle::RnnlmLifecycle() : RnnlmLifecycle(root_dir(platform::PathEnv::from_process())) {}

RnnlmLifecycle::RnnlmLifecycle(stdfs::path root)
    : root_(std::move(root)), languages_(std::begin(kSupportedLanguages), std::end(kSupportedLanguages)) {}

std::optional<RnnlmSelection> RnnlmLifecycle::selection_for_language(std::string_view language) const {
  if (std::ranges::find(languages_, language) == languages_.end()) return std::nullopt;
  std::lock_guard lock(selections_lock_);
  auto it = selections_.find(std::string(language));
  if (it == selections_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RnnlmLifecycle::current_game() const {
  std::lock_guard lock(game_lock_);
  return game_;
}

bool RnnlmLifecycle::gaming() const {
  std::lock_guard lock(gaming_lock_);
  return gaming_;
}

std::vector<std::string> RnnlmLifecycle::recompute() {
  std::vector<std::string> out;
  for (const std::string& language : languages_) {
    const std::optional<std::string> game = current_game();
    const bool gaming_on = gaming();
    const bool rescore = language::uses_rescore_rnnlm(language);
    // No lock is held while files are looked at.
    std::optional<RnnlmSelection> now =
        gaming_on ? resolve(*this, language, game, rescore) : resolve_base(*this, language, rescore);
    std::lock_guard lock(selections_lock_);
    auto it = selections_.find(language);
    const std::optional<RnnlmSelection> none;
    const bool differs = changed(it == selections_.end() ? none : it->second, now);
    if (differs) {
      KLOG_INFO("RNNLM for {}: {} (game={}, gaming_mode={})", language, now ? source_name(now->source) : "none",
                debug_game(game), gaming_on);
      out.push_back(language);
    }
    selections_.insert_or_assign(language, std::move(now));
  }
  if (!out.empty()) KLOG_INFO("RNNLM selections changed for: {}", debug_list(out));
  return out;
}

std::vector<std::string> RnnlmLifecycle::init_all_languages() {
  KLOG_INFO("[RNNLM] Initializing selections for all supported languages");
  return recompute();
}

std::vector<std::string> RnnlmLifecycle::on_game_detected(const std::string& game) {
  // The id becomes a folder name: one that fails the engine's game-id rule is
  // neither logged nor looked up, and gaming goes on without a game's models.
  const bool valid = !game::validate_game_id(game);
  if (valid) {
    KLOG_INFO("RNNLM: game detected: {}", game);
  } else {
    KLOG_WARN("RNNLM: refusing an invalid game id; only the gaming and base models are used");
  }
  {
    std::lock_guard lock(game_lock_);
    game_ = valid ? std::optional<std::string>(game) : std::nullopt;
  }
  {
    std::lock_guard lock(gaming_lock_);
    gaming_ = true;
  }
  return recompute();
}

std::vector<std::string> RnnlmLifecycle::on_game_closed() {
  std::optional<std::string> was;
  {
    std::lock_guard lock(game_lock_);
    was = std::exchange(game_, std::nullopt);
  }
  if (was) KLOG_INFO("RNNLM: game closed: {}", *was);
  return recompute();
}

std::vector<std::string> RnnlmLifecycle::on_gaming_mode_changed(bool gaming) {
  KLOG_INFO("RNNLM: gaming mode changed to {}", gaming);
  {
    std::lock_guard lock(gaming_lock_);
    gaming_ = gaming;
  }
  if (!gaming) {
    std::lock_guard lock(game_lock_);
    game_.reset();
  }
  return recompute();
}

}  // namespace kavrel::rnnlm
