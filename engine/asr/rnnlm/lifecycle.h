#pragma once
// Which RNNLM each recognition language uses right now. Models sit in three
// layers below the engine's "rnnlm" data folder: per game
// (games/<game>/<language>/), for gaming in general (gaming/<language>/) and a
// base layer (base/<language>/). While gaming mode is off only the base layer
// counts; while it is on the current game's folder wins, then the gaming
// layer, then the base layer. The file looked for depends on the recognizer
// that serves the language: "rescore.int8.onnx" for an offline one,
// "with-state.int8.onnx" for a streaming one; a "2gram.fst" beside it is the
// LODR companion.
//
// The lifecycle only finds files and records the choice. Every event returns
// the languages whose model changed, so that the caller re-injects exactly
// those; files that appear later count from the next event on.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/asr/rnnlm/rnnlm_registry.h"
#include "platform/paths/paths.h"

namespace kavrel::rnnlm {

// Which layer of the model folders a selection came from.
enum class RnnlmSource { PerGame, Gaming, Base };

// What the recognizers are given (model, LODR file, scales), with where it came from.
struct RnnlmSelection : asr::RnnlmSelection {
  // The game of a per-game model; none for the other layers.
  std::optional<std::string> game;
  RnnlmSource source = RnnlmSource::Base;
  bool operator==(const RnnlmSelection&) const = default;
};

// The LM scale of every selection and the LODR scale beside it.
inline constexpr float kLmScale = 0.1F;
inline constexpr float kLodrScale = -0.25F;

// The 17 languages with RNNLMs, in the order they are decided.
inline constexpr std::string_view kSupportedLanguages[] = {"en", "zh", "ja", "vi", "de", "es", "fr", "it", "pl",
                                                           "nl", "be", "uk", "hr", "hy", "ka", "ar", "fa"};

// <data folder>/data/rnnlm; with no home folder known the data path starts at
// "." instead of the home folder (./.local/share/kavrel/data/rnnlm).
std::filesystem::path root_dir(const platform::PathEnv& env);

// "per-game", "gaming" or "base".
std::string_view source_name(RnnlmSource source) noexcept;

class RnnlmLifecycle;
// Logs what a running pipeline now gets for each of `languages`: "[RNNLM] Setting <tier> RNNLM for
// <language> (lodr=true|false)" for a selection, "[RNNLM] Clearing RNNLM for <language>" without one.
void log_applied(const RnnlmLifecycle& lifecycle, const std::vector<std::string>& languages);

class RnnlmLifecycle;

// <folder>/2gram.fst when it exists.
std::optional<std::string> lodr_fst_path(const std::filesystem::path& folder);
// The layered choice for a language: the game's folder (when a game is
// given), then the gaming layer, then the base layer. With none found and the
// other format's model in the base layer, a warning says to re-export it.
std::optional<RnnlmSelection> resolve(const RnnlmLifecycle& lifecycle, std::string_view language,
                                      const std::optional<std::string>& game, bool rescore);
// The base layer alone, without the warning.
std::optional<RnnlmSelection> resolve_base(const RnnlmLifecycle& lifecycle, std::string_view language, bool rescore);

class RnnlmLifecycle {
 public:
  // Over the data folder of this process's user.
  RnnlmLifecycle();
  explicit RnnlmLifecycle(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }
  float scale() const noexcept { return scale_; }
  const std::vector<std::string>& supported_languages() const noexcept { return languages_; }

  // A copy of the language's selection; none for a language without one,
  // one not decided yet, or one that is not supported (exact comparison).
  std::optional<RnnlmSelection> selection_for_language(std::string_view language) const;

  std::vector<std::string> init_all_languages();
  std::vector<std::string> on_game_detected(const std::string& game);
  std::vector<std::string> on_game_closed();
  std::vector<std::string> on_gaming_mode_changed(bool gaming);
  // Decides every supported language again; the languages whose model path changed.
  std::vector<std::string> recompute();

  // The state the selections follow from.
  std::optional<std::string> current_game() const;
  bool gaming() const;

 private:
  std::filesystem::path root_;
  float scale_ = kLmScale;
  std::vector<std::string> languages_;
  mutable std::mutex selections_lock_;
  // A language mapped to none was decided and has no model; one missing is undecided.
  std::unordered_map<std::string, std::optional<RnnlmSelection>> selections_;
  mutable std::mutex game_lock_;
  std::optional<std::string> game_;
  mutable std::mutex gaming_lock_;
  bool gaming_ = false;
};

}  // namespace kavrel::rnnlm
