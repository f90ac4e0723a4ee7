// The session operations that change languages, modes and record settings
// while the engine runs, and the background tasks they start.
//
// Every operation checks its arguments before it changes anything, takes the
// pipeline slot only around its pipeline change, and replaces the session
// settings as a whole (a single store), so concurrent readers see the old or
// the new record, never a mix.

#include "engine/session/session_ops.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/loader.h"
#include "engine/host/event_sink.h"
#include "core/runtime/blocking.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/controller.h"
#include "engine/session/start_task.h"
#include "engine/session/tier/fetches.h"
#include "engine/session/tier/lanes.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::session {

namespace R = ops::records;

// ---- Rules ----

namespace ops_rules {

namespace {

// Only the argument is normalised before a search, so an entry must be spelled the way
// normalize_language_code returns it to be found. The length is part of the type: change it
// together with the list, since too few entries would leave empty ones at the end.
constexpr std::array<std::string_view, 55> kNative = {
    "en", "zh", "zh-Hant", "ja", "ko", "vi", "th", "id", "ms", "tl", "km", "hi", "bn", "ur",
    "pa", "gu", "mr",      "ta", "te", "kn", "ml", "si", "ne", "es", "fr", "de", "it", "pt",
    "nl", "ru", "uk",      "pl", "tr", "ro", "hu", "cs", "el", "sv", "da", "fi", "no", "ar",
    "fa", "he", "sw",      "yo", "zu", "ht", "be", "hy", "ka", "uz", "hr", "yue", "mk"};

// "auto" is not an entry; set_languages lets it through before it consults this list.
constexpr std::array<std::string_view, 35> kDesktop = {
    "zh", "en", "ja", "ko", "vi", "yue", "es", "fr", "de", "ru", "pt", "it", "nl", "pl", "be", "uk", "hr", "hy",
    "ka", "ar", "fa", "id", "th", "tr",  "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};

bool listed(std::span<const std::string_view> list, std::string_view code) {
  const std::string_view normalised = lang::normalize_language_code(code);
  return std::find(list.begin(), list.end(), normalised) != list.end();
}

// Compares the exact text: "EN" and "en" are two different entries here unless the caller has
// normalised them.
bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::span<const std::string_view> native_languages() noexcept { return kNative; }
std::span<const std::string_view> desktop_languages() noexcept { return kDesktop; }
bool is_supported_native(std::string_view code) { return listed(kNative, code); }
bool is_supported_desktop(std::string_view code) { return listed(kDesktop, code); }

// The size test tells the first code from later ones, as the text holds only the bracket until
// then. The codes en and zh give ["en", "zh"], and an empty list gives [].
std::string quoted_list(std::span<const std::string_view> codes) {
  std::string out = "[";
  for (const auto code : codes) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += code;
    out += '"';
  }
  out += ']';
  return out;
}

// Codes that name a Chinese script become "zh" and the others stay as written. First occurrences
// keep their order, so "zh-Hant", "en", "zh" gives "zh", "en".
std::vector<std::string> fold_enabled_languages(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    std::string entry = lang::script_of_code(code) ? std::string("zh") : code;
    if (!contains(out, entry)) out.push_back(std::move(entry));
  }
  return out;
}

// Builds two lists side by side: entries keeps the script variant that will be stored, while bases
// folds both scripts to "zh" to find clashes. So "zh", "zh" is stored as one entry, but "zh",
// "zh-Hant" is refused because both have the base "zh". The first code that fails ends the whole
// call with an error.
std::expected<std::vector<std::string>, std::string> recognition_entries(
    const std::vector<std::string>& codes, bool enabled, const std::function<bool(std::string_view)>& supported) {
  std::vector<std::string> entries;
  std::vector<std::string> bases;
  for (const auto& code : codes) {
    std::string entry;
    if (const auto script = lang::script_of_code(code))
      entry = *script == lang::ZhScript::Traditional ? "zh-Hant" : "zh";
    else
      entry = std::string(lang::normalize_language_code(code));
    const std::string base = lang::script_of_code(entry) ? std::string("zh") : entry;
    // An absent check refuses the code instead of accepting it untested.
    if (!supported || !supported(base))
      return std::unexpected(fmt::format("Language '{}' is not available for multi-language recognition", code));
    // The exact repeat has to be passed over before the base test, which would otherwise report it
    // as an error.
    if (contains(entries, entry)) continue;
    if (contains(bases, base))
      return std::unexpected(fmt::format("Language '{}' duplicates another entry in the set", code));
    entries.push_back(std::move(entry));
    bases.push_back(base);
  }
  // Both limits count what is left after repeats are dropped: "en", "en" is one language and is
  // refused when recognition is enabled. When it is not enabled, a set of one or none is accepted.
  if (entries.size() > kMaxRecognitionLanguages)
    return std::unexpected(fmt::format("At most {} languages ({} given)", kMaxRecognitionLanguages, entries.size()));
  if (enabled && entries.size() < 2) return std::unexpected(std::string("Multi-language recognition needs at least two languages"));
  return entries;
}

// active is asked of the tier rules, while enabled and languages echo the stored settings. engine2
// needs a mode other than "legacy" and no forced legacy tier.
R::MultiLanguageInfo multi_language_status(const Settings& settings, bool legacy_forced) {
  R::MultiLanguageInfo info;
  info.active = tier::multi_language_active(settings);
  info.enabled = settings.languages.multi_language_enabled;
  info.languages = settings.languages.recognition_languages;
  info.engine2 = settings.models.asr_mode != "legacy" && !legacy_forced;
  info.max_languages = kMaxRecognitionLanguages;
  return info;
}

// Reads the byte that set_translation_previews stores: 1 is off and 2 is on, whatever the sign-in.
// Any other value means no choice was made, and previews are then on unless the sign-in uses an
// API key.
bool previews_effective(std::uint8_t preference, bool api_key_sign_in) noexcept {
  if (preference == 1) return false;
  if (preference == 2) return true;
  return !api_key_sign_in;
}

std::string_view preference_text(std::uint8_t preference) noexcept {
  if (preference == 1) return "Some(false)";
  if (preference == 2) return "Some(true)";
  return "None";
}

// Works on a copy, so an error leaves the stored settings as they were. The range is tested on the
// merged result, even when the arguments carry no new duration; both ends are included, so 1000
// and 60000 pass while 999 and 60001 fail.
std::expected<RecordSettings, std::string> merge_records(const RecordSettings& stored, const R::RecordsArgs& args) {
  RecordSettings next = stored;
  if (args.records) next.records = *args.records;
  if (args.utterance_audio) next.utterance_audio = *args.utterance_audio;
  if (args.utterance_audio_max_ms) next.utterance_audio_max_ms = *args.utterance_audio_max_ms;
  if (next.utterance_audio_max_ms < 1000 || next.utterance_audio_max_ms > 60000)
    return std::unexpected(
        fmt::format("`utterance_audio_max_ms` must be 1000..=60000, not {}", next.utterance_audio_max_ms));
  return next;
}

std::string records_log_line(const RecordSettings& s) {
  // The enumeration values index these arrays, so the names must follow their numeric order, and a
  // new value needs a name here before it can be logged.
  static constexpr std::array<std::string_view, 3> kRecords = {"Off", "Public", "Diagnostics"};
  static constexpr std::array<std::string_view, 3> kAudio = {"Off", "Mic", "All"};
  return fmt::format("[RECORDS] records={}, utterance_audio={}, max {} ms", kRecords[static_cast<int>(s.records)],
                     kAudio[static_cast<int>(s.utterance_audio)], s.utterance_audio_max_ms);
}

// Each value above 2 reads as "legacy", so that name does not tell which number was set.
std::string_view integration_mode_name(std::uint8_t mode) noexcept {
  switch (mode) {
    case 0:
      return "stable";
    case 1:
      return "gaming";
    case 2:
      return "meeting";
    default:
      return "legacy";
  }
}

}  // namespace ops_rules

// ---- Background tasks ----

namespace {

// Queues the local model of `language` (when the Legacy table has one), logging `queued_line` when
// a download was queued, then the language's FP16 add-ons. Failures are dropped: nobody waits.
boost::asio::awaitable<void> queue_language_models(std::shared_ptr<resources::ResourceManager> manager,
                                                   std::string language, std::string_view queued_line) {
  if (!manager) co_return;
  if (const auto model = tier::recognizer_resource_for(language, manager.get())) {
    const auto queued = co_await manager->acquire_in_background(*model);
    // The first test asks whether the request succeeded, the second whether it really queued
    // something.
    if (queued && *queued) log::info("{} {}", queued_line, language);
  }
  // Runs whether or not a local model was found or queued above, so a language without one still
  // gets its add-ons considered.
  co_await tier::queue_fp16_addons(language, manager, true);
}

// The models of the languages the local decoder cannot serve after a language change.
boost::asio::awaitable<void> set_languages_task(std::shared_ptr<resources::ResourceManager> manager,
                                                std::vector<std::string> languages) {
  for (auto& language : languages)
    co_await queue_language_models(manager, std::move(language), "[LANG-SWITCH] Queued ASR model download for");
}

// The model a multi-language set falls back to when the local decoder cannot serve its first language.
boost::asio::awaitable<void> queue_fallback_model_task(std::shared_ptr<resources::ResourceManager> manager,
                                                       std::string language) {
  // The line travels as a view through a coroutine that suspends, so it must outlive the call; a
  // string literal does.
  co_await queue_language_models(manager, std::move(language),
                                 "[LANG-SWITCH] Queued fallback ASR model for multi-language fallback");
}

// The languages of `settings` that need a downloadable model: not "auto" and not served by the
// local decoder in the tier in effect.
std::vector<std::string> languages_needing_models(const Settings& settings) {
  // The tier is part of the question: the local decoder is asked about each language for the
  // standard tier or for the other one.
  const bool standard = tier::is_standard(settings);
  std::vector<std::string> out;
  for (auto& language : tier::session_languages(settings)) {
    if (language == "auto" || asr::qwen::loader::local_qwen_available(standard, language)) continue;
    out.push_back(std::move(language));
  }
  return out;
}

// Formats a list for a log line; it shares only its name with the membership test in ops_rules.
std::string listed(const std::vector<std::string>& list) { return fmt::format("{}", list); }

}  // namespace

// The tier re-run shared by several operations: refreshes the biasing text for the operation's
// settings and game, stores the settings, and runs the decision on the blocking pool. Never fails.
namespace {

// The settings are first read to build the biasing text and only then moved into the store, so the
// move must stay below both branches. `shared` is a plain reference, which is why the operations
// hold their own shared pointer to that state while they await this.
boost::asio::awaitable<void> rerun_tier(SessionController& controller, SessionController::Shared& shared,
                                        Settings settings, std::optional<std::string> game_id, bool gaming,
                                        std::string_view reason, bool notify) {
  std::string biasing;
  if (shared.services.hotwords) {
    biasing = co_await tier::apply_settings(settings, *shared.services.hotwords, game_id, gaming);
  } else {
    // An engine without a hot-word service passes an empty slot, so the biasing text is still
    // worked out and set below rather than left over from earlier settings.
    hotword::HotwordManagerSlot none(nullptr);
    biasing = co_await tier::apply_settings(settings, none, game_id, gaming);
  }
  controller.set_biasing_text(biasing);
  log::info("[ASR-MODE] tier decision re-run ({})", reason);
  // Stored before the decision starts, and also when the early return below skips the decision.
  shared.settings->replace(std::move(settings));
  auto context = controller.tier_context();
  // Clears the sink in this local context only, so a quiet re-run has nowhere to send its notices.
  if (!notify) context.sink.reset();
  if (!context.runtime || !context.selector || !context.settings) {
    log::info("[ASR-MODE] tier decision skipped: this engine has no recognition tier");
    co_return;
  }
  // The closure owns the context because it runs on the blocking pool; it returns true just to
  // give run_blocking a value to carry.
  auto decide = [context = std::move(context)] {
    tier::decide_session_tier(context);
    return true;
  };
  auto decided = co_await runtime::run_blocking(shared.runtime, std::move(decide));
  // A failed job is only logged: the settings are already stored and the calling operation still
  // gives its normal reply.
  if (!decided) log::warn("[ASR-MODE] tier decision failed: {}", decided.error().message);
}

// A coroutine lambda reads its captures from the closure object, so both the returned function and
// the controller must stay alive until the awaited step is done.
tier::WithPipeline pipeline_steps(SessionController& controller) {
  return [&controller](tier::PipelineStep step) -> boost::asio::awaitable<void> {
    co_await controller.with_pipeline(std::move(step));
  };
}

}  // namespace

// ---- Operations ----

boost::asio::awaitable<std::expected<R::SetLanguagesReply, ops::OpError>> SessionController::set_languages(
    R::SetLanguagesArgs args) {
  // This copy of the shared pointer keeps the session state alive across the suspensions below.
  auto shared = shared_;
  log::info("Setting languages - native: {}, mic: {}, desktop: {}", args.native, args.mic_language.value_or("None"),
            args.desktop_language.value_or("None"));
  if (!ops_rules::is_supported_native(args.native)) {
    co_return std::unexpected(ops::OpError::invalid_args(
        fmt::format("Unsupported native language: '{}'. Supported: {}", args.native,
                    ops_rules::quoted_list(ops_rules::native_languages()))));
  }
  const std::string native(lang::normalize_language_code(args.native));
  const std::optional<std::string> auto_code(std::in_place, "auto");
  // The result is dereferenced at once, which relies on lane_language giving a value whenever it
  // receives one; that is why a missing language is replaced by "auto" first.
  const std::string mic_language = *lane_language(args.mic_language ? args.mic_language : auto_code);
  const std::string desktop_language = *lane_language(args.desktop_language ? args.desktop_language : auto_code);
  if (desktop_language != "auto" && !ops_rules::is_supported_desktop(desktop_language)) {
    co_return std::unexpected(ops::OpError::invalid_args(
        fmt::format("Unsupported desktop language: '{}'. Supported: {}", args.desktop_language.value_or(desktop_language),
                    ops_rules::quoted_list(ops_rules::desktop_languages()))));
  }
  // Checked: now the script requests may be kept for the conversion of shown text.
  zh_script::store_side_scripts(args.mic_language.value_or("auto"), args.desktop_language.value_or("auto"));

  // Starts from the settings in the arguments, not from the stored ones, and replaces just the
  // three languages.
  Settings next = args.settings;
  next.languages.native = native;
  next.languages.mic_language = mic_language;
  next.languages.desktop_language = desktop_language;
  // Recognition does not tell the scripts apart: a native language of "zh-Hant" is answered with
  // "zh" here, while `native` keeps the script.
  const std::string native_recognition = lang::script_of_code(native) ? "zh" : native;
  // No voice-profile service is part of this engine yet: nothing to tell about the new languages.

  const auto needing_models = languages_needing_models(next);
  // The step may capture locals by reference because it is awaited on the spot. Without a pipeline
  // it is skipped, and the settings are stored all the same.
  co_await with_pipeline([&](pipeline::Pipeline& pipe) {
    log::info("Updating running pipeline language config: native={}, mic={}, desktop={}", native, mic_language,
              desktop_language);
    pipe.update_languages(native, mic_language, desktop_language);
  });
  // Stored ahead of the mode change and the tier re-run, so readers already see the new languages
  // while those are in progress.
  shared->settings->replace(next);
  co_await tier::set_mode(next, {}, pipeline_steps(*this));
  // The task gets its own copies of the manager pointer and the list, and is detached so that the
  // reply does not wait for downloads.
  if (!needing_models.empty()) shared->runtime.spawn(set_languages_task(shared->services.resources, needing_models)).detach();
  // The NPC voice profile of the current game is reloaded by the voice-profile service, which
  // this engine does not have yet.

  co_await rerun_tier(*this, *shared, next, args.game_id, args.gaming, "language change", true);
  co_return R::SetLanguagesReply{native, mic_language, desktop_language, native_recognition};
}

boost::asio::awaitable<std::vector<std::string>> SessionController::set_enabled_languages(
    R::EnabledLanguagesArgs args) {
  auto shared = shared_;
  log::info("Setting enabled languages: {}", listed(args.enabled_languages));
  // The folded list is what gets stored, sent to the pipeline and returned, so the caller learns
  // what was kept rather than what it sent.
  auto stored = ops_rules::fold_enabled_languages(args.enabled_languages);
  Settings next = std::move(args.settings);
  next.languages.enabled_languages = stored;
  co_await with_pipeline([&](pipeline::Pipeline& pipe) {
    log::info("Updating running pipeline enabled languages: {}", listed(stored));
    pipe.set_enabled_languages(stored);
  });
  // Passing false drops the event sink for this re-run, unlike the one that follows a language
  // change.
  co_await rerun_tier(*this, *shared, std::move(next), args.game_id, args.gaming, "enabled languages changed", false);
  co_return stored;
}

// Folds on reading too, so settings that hold script codes or repeats give the same list that
// set_enabled_languages would have stored.
std::vector<std::string> SessionController::enabled_languages(const Settings& settings) {
  return ops_rules::fold_enabled_languages(settings.languages.enabled_languages);
}

boost::asio::awaitable<std::expected<R::MultiLanguageInfo, ops::OpError>> SessionController::set_recognition_languages(
    R::RecognitionLanguagesArgs args) {
  auto shared = shared_;
  // The support check is asked about the folded code, so "zh-Hant" is tested as "zh" although the
  // entry keeps its script.
  auto entries = ops_rules::recognition_entries(args.languages, args.enabled, asr::qwen::language_supported);
  if (!entries) co_return std::unexpected(ops::OpError::invalid_args(std::move(entries.error())));
  Settings next = std::move(args.settings);
  next.languages.recognition_languages = std::move(*entries);
  next.languages.multi_language_enabled = args.enabled;
  co_await tier::set_mode(next, {}, pipeline_steps(*this));
  const auto recognised = tier::recognition_languages(next);
  // The emptiness test must come first, since front() needs an element. Only the first language of
  // the set gets a fallback download.
  if (!recognised.empty() && !asr::qwen::loader::local_qwen_available(tier::is_standard(next), recognised.front())) {
    shared->runtime.spawn(queue_fallback_model_task(shared->services.resources, recognised.front())).detach();
  }
  // This call is also what stores the settings. It gets a copy because the reply below is still
  // built from `next`.
  co_await rerun_tier(*this, *shared, next, args.game_id, args.gaming, "multi-language set", true);
  co_return multi_language_status(next);
}

R::MultiLanguageInfo SessionController::multi_language_status(const Settings& settings) {
  return ops_rules::multi_language_status(settings, tier::Switches::current().legacy_session_tier);
}

// Checks nothing, queues no download and does not re-run the tier decision, so the settings have
// to be valid already.
boost::asio::awaitable<void> SessionController::apply_recognition_languages(Settings settings) {
  shared_->settings->replace(settings);
  co_await tier::set_mode(settings, {}, pipeline_steps(*this));
}

boost::asio::awaitable<R::ConversationModeReply> SessionController::set_conversation_mode(
    R::ConversationModeArgs args) {
  log::info("Conversation mode set to: {}", args.enabled);
  Settings next = std::move(args.settings);
  next.languages.conversation_mode = args.enabled;
  shared_->settings->replace(next);
  // With the mode switched off, the pipeline still runs in conversation mode when multi-language
  // recognition is inactive and the language pair has exactly two members. The reply carries both
  // values, so such a call answers false for the request and true for the effect.
  const bool effective =
      args.enabled || (!tier::multi_language_active(next) && tier::qwen_language_pair(next).size() == 2);
  co_await with_pipeline([effective](pipeline::Pipeline& pipe) { pipe.set_conversation_mode(effective); });
  co_return R::ConversationModeReply{args.enabled, effective};
}

boost::asio::awaitable<void> SessionController::set_transcription_only(bool enabled) {
  log::info("Transcription-only set to {}", enabled);
  co_await with_pipeline([enabled](pipeline::Pipeline& pipe) { pipe.set_transcription_only(enabled); });
}

R::TranslationPreviewsReply SessionController::set_translation_previews(std::optional<bool> enabled,
                                                                        bool api_key_sign_in) {
  // Packs the three cases into one byte for a single atomic store: absent is 0, false is 1 and
  // true is 2. The sign-in kind affects only the reply, not the stored byte.
  const std::uint8_t preference = enabled ? (*enabled ? 2 : 1) : 0;
  shared_->flags->translation_previews.store(preference, std::memory_order_release);
  const bool effective = ops_rules::previews_effective(preference, api_key_sign_in);
  log::info("Translation previews set to {} (on: {})", ops_rules::preference_text(preference), effective);
  return R::TranslationPreviewsReply{effective};
}

boost::asio::awaitable<std::string> SessionController::integration_mode() {
  // Stands as the answer when there is no pipeline, because the step that overwrites it is then
  // skipped.
  std::string name = "gaming";
  co_await with_pipeline([&](pipeline::Pipeline& pipe) {
    name = std::string(ops_rules::integration_mode_name(pipe.integration_mode()));
  });
  co_return name;
}

boost::asio::awaitable<std::expected<std::string, ops::OpError>> SessionController::set_integration_mode(
    std::uint8_t mode) {
  // The step runs only with a pipeline, so a flag still false afterwards means the mode was not
  // applied and the call must fail.
  bool present = false;
  co_await with_pipeline([&](pipeline::Pipeline& pipe) {
    present = true;
    pipe.set_integration_mode(mode);
  });
  if (!present) co_return std::unexpected(ops::OpError::not_ready("Pipeline not available"));
  const std::string name(ops_rules::integration_mode_name(mode));
  log::info("Integration mode set to: {}", name);
  co_return name;
}

boost::asio::awaitable<void> SessionController::reevaluate_tier(R::ReevaluateTierArgs args) {
  auto shared = shared_;
  // rerun_tier takes the reason as a view, so this local string has to hold the text until the
  // await below is over.
  const std::string reason = args.reason.empty() ? "no reason given" : args.reason;
  co_await rerun_tier(*this, *shared, std::move(args.settings), std::move(args.game_id), args.gaming, reason,
                      args.notify);
}

std::expected<R::RecordsReply, ops::OpError> SessionController::set_records(R::RecordsArgs args) {
  // The lock spans the read, the merge and the write, so two partial changes at the same time
  // cannot lose each other's fields.
  std::lock_guard lock(shared_->records_lock);
  auto next = ops_rules::merge_records(shared_->records, args);
  if (!next) return std::unexpected(ops::OpError::invalid_args(std::move(next.error())));
  shared_->records = *next;
  log::info("{}", ops_rules::records_log_line(*next));
  return *next;
}

R::RecordsReply SessionController::records() const {
  // The returned copy is made while the lock is still held, so it cannot mix fields of two
  // changes.
  std::lock_guard lock(shared_->records_lock);
  return shared_->records;
}

// The acquire pairs with the release in preload, which sets the flag when it finds both audio
// sources off.
bool SessionController::models_deferred() const noexcept {
  return shared_->models_deferred.load(std::memory_order_acquire);
}

void SessionController::translator_installed() {
  const auto& prepare = shared_->services.prepare_translation;
  if (!prepare) return;
  // The phase is read once so that the three comparisons below judge the same moment. In uninit
  // and stopping nothing is prepared.
  const pipeline::Phase phase = shared_->lifecycle.snapshot().phase;
  if (phase != pipeline::Phase::Initializing && phase != pipeline::Phase::Ready && phase != pipeline::Phase::Running)
    return;
  const auto settings = shared_->settings->current();
  if (settings) prepare(translated_pairs(*settings));
}

}  // namespace kavrel::session
