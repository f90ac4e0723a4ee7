#include "engine/ops/handlers/resource_packs.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "core/contract/asr_records.h"
#include "core/contract/shared.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/ascii.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/engine.h"
#include "engine/models/legacy_models.h"
#include "engine/ops/handlers/handler.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/game_resources.h"
#include "engine/pipeline/pipeline.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"
#include "engine/session/tier/fetches.h"
#include "engine/session/tier/lanes.h"
#include "engine/storage/game_id.h"
#include "engine/storage/owned_slot.h"

namespace kavrel::ops::resource_packs {

// {"slots": [OwnedSlot, ...]}
struct OwnedSlotsArgs {
  std::vector<ops::OwnedSlot> slots;
};

}  // namespace kavrel::ops::resource_packs

template <>
struct kavrel::json::Describe<kavrel::ops::resource_packs::OwnedSlotsArgs> {
  using T = kavrel::ops::resource_packs::OwnedSlotsArgs;
  static constexpr std::string_view name = "OwnedSlotsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{json::field("slots", &T::slots)};
};
KAVREL_JSON_DECLARE(kavrel::ops::resource_packs::OwnedSlotsArgs);
KAVREL_JSON_DEFINE(kavrel::ops::resource_packs::OwnedSlotsArgs);

namespace kavrel::ops::resource_packs {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"resource.set_owned_slots", "resource.reload_slots",
                                                    "resource.ensure_game", "resource.prefetch_startup"};

// The languages that have language models, in the order start-up queues them.
constexpr std::array<std::string_view, 17> kRnnlmStartupLanguages = {
    "en", "zh", "ja", "vi", "de", "es", "fr", "it", "pl", "nl", "be", "uk", "hr", "hy", "ka", "ar", "fa"};
// The two language-model variants: name and label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRnnlmVariants = {
    {{"base", "Base"}, {"gaming", "Gaming"}}};

// The slots of one game, in request order ("" for a slot without a language).
struct GameSlots {
  std::vector<std::string> hotword, npc_profile, rnnlm;
  bool ocr_chat = false;
  bool screen_chat = false;
};

std::string lang_of(const ops::OwnedSlot& slot) { return slot.lang.value_or(std::string()); }

bool same_ascii_case_blind(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// ["en", "ja"] as the log writes it.
std::string bracketed(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? ", \"" : "\"") + codes[i] + "\"";
  return out + "]";
}

Async<void> reload_npc_profile(const PackServices& s, const std::string& game, bool current,
                               const GameSlots& slots) {
  std::optional<std::string> loaded_language;
  if (s.loaded_profile) {
    if (auto loaded = s.loaded_profile(); loaded && loaded->first == game) loaded_language = loaded->second;
  }
  std::optional<std::expected<std::size_t, std::string>> outcome;
  if (loaded_language) {
    const bool listed = std::ranges::any_of(
        slots.npc_profile, [&](const std::string& lang) { return same_ascii_case_blind(lang, *loaded_language); });
    if (!listed || !s.reload_profile) co_return;
    outcome = co_await s.reload_profile(game, *loaded_language);
  } else if (current && s.ensure_profile_loaded) {
    outcome = co_await s.ensure_profile_loaded(game);
  }
  if (!outcome || !*outcome) co_return;
  KLOG_INFO("[PACKS] NPC profile for {} reloaded: {} NPCs", game, **outcome);
  if (current && s.publish_gaming_state) s.publish_gaming_state();
}

}  // namespace

bool serves(std::string_view name) noexcept { return std::ranges::find(kNames, name) != kNames.end(); }

std::vector<std::string> rnnlm_startup_languages(const std::vector<std::string>& priority) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view code) {
    if (std::ranges::find(out, code) == out.end()) out.emplace_back(code);
  };
  for (const std::string& code : priority)
    if (std::ranges::find(kRnnlmStartupLanguages, code) != kRnnlmStartupLanguages.end()) add(code);
  for (std::string_view code : kRnnlmStartupLanguages) add(code);
  return out;
}

Async<OpResult> set_owned_slots(const json::Value& args) {
  auto read = read_args<OwnedSlotsArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::size_t count = read->slots.size();
  if (auto refused = resources::normalize_owned_slots(std::move(read->slots)))
    co_return std::unexpected(OpError::invalid_args(std::move(*refused)));
  json::Value out = json::Value::object();
  out["slots"] = static_cast<std::uint64_t>(count);
  co_return reply(std::move(out));
}

Async<OpResult> reload_slots(const json::Value& args, const PackServices& s) {
  auto read = read_args<OwnedSlotsArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  for (const auto& slot : read->slots)
    if (auto refused = storage::parse_owned_slot(slot)) co_return std::unexpected(OpError::invalid_args(std::move(*refused)));

  std::map<std::string, GameSlots> games;
  std::set<std::string> kinds;
  for (const auto& slot : read->slots) {
    GameSlots& g = games[slot.game];
    kinds.emplace(ops::to_word(slot.kind));
    switch (slot.kind) {
      case ops::PackSlotKind::Hotword: g.hotword.push_back(lang_of(slot)); break;
      case ops::PackSlotKind::NpcProfile: g.npc_profile.push_back(lang_of(slot)); break;
      case ops::PackSlotKind::Rnnlm: g.rnnlm.push_back(lang_of(slot)); break;
      case ops::PackSlotKind::OcrChat: g.ocr_chat = true; break;
      case ops::PackSlotKind::ScreenChat: g.screen_chat = true; break;
    }
  }

  const std::optional<std::string> current_game = s.current_game ? s.current_game() : std::nullopt;
  for (const auto& [game, slots] : games) {
    if (slots.ocr_chat || slots.screen_chat) resources::packs::bump_chat_generation(game);
    const bool current = current_game && *current_game == game;
    if (!slots.hotword.empty()) {
      if (s.reload_dictionaries) {
        auto reloaded = co_await s.reload_dictionaries();
        if (!reloaded) KLOG_WARN("[PACKS] Hotword reload after a pack install failed: {}", reloaded.error());
      }
      if (s.refresh_biasing) co_await s.refresh_biasing("secure hotword pack installed");
    }
    if (!slots.rnnlm.empty() && current && s.reinit_rnnlm) co_await s.reinit_rnnlm();
    if (!slots.npc_profile.empty()) co_await reload_npc_profile(s, game, current, slots);
  }
  for (const auto& observer : s.slot_observers) observer(read->slots);

  json::Value reloaded = json::Value::array();
  for (const std::string& kind : kinds) reloaded.push_back(kind);
  json::Value out = json::Value::object();
  out["reloaded"] = std::move(reloaded);
  co_return reply(std::move(out));
}

OpResult ensure_game(const json::Value& args, runtime::Runtime& rt, const PackServices& s) {
  auto read = read_args<IdArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto refused = game::validate_game_id(read->id)) return std::unexpected(OpError::invalid_args("id: " + *refused));
  // Detached: nothing waits for it or reports its outcome.
  (void)rt.spawn(resources::ensure_game_task(s.slot, s.game_resources, read->id));
  json::Value out = json::Value::object();
  out["game"] = read->id;
  return reply(std::move(out));
}

Async<OpResult> prefetch_startup(const json::Value& args, const PackServices& s) {
  auto read = read_args<records::SettingsArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (s.settings) s.settings->replace(read->settings);
  const kavrel::session::Settings& settings = read->settings;
  const std::vector<std::string> priority = kavrel::session::tier::resource_languages(settings);
  KLOG_INFO("[STARTUP-SYNC] Priority languages: {}", bracketed(priority));

  // Local recognition is allowed unless the profile or the engine's switch says legacy.
  const bool local_allowed = kavrel::session::tier::is_standard(settings);
  for (const std::string& language : priority) {
    if (s.local_decoder_serves && s.local_decoder_serves(local_allowed, language)) continue;
    const auto model = kavrel::session::tier::recognizer_resource_for(language, s.resources.get());
    if (!model) continue;
    if (s.slot) {
      auto queued = co_await resources::acquire_in_background(s.slot, *model);
      if (queued && *queued) KLOG_INFO("[STARTUP-SYNC] Queued ASR model download for {}", language);
    }
    if (s.resources) co_await kavrel::session::tier::queue_fp16_addons(language, s.resources, false);
  }
  if (s.rnnlm_lifecycle && s.slot) {
    for (const std::string& language : rnnlm_startup_languages(priority))
      for (const auto& [variant, label] : kRnnlmVariants)
        co_await resources::queue_rnnlm_download(s.slot, std::string(variant), std::string(label), language);
  }
  json::Value codes = json::Value::array();
  for (const std::string& code : priority) codes.push_back(code);
  json::Value out = json::Value::object();
  out["priority_languages"] = std::move(codes);
  co_return reply(std::move(out));
}

PackServices services_of(const engine::Engine& engine) {
  PackServices s;
  s.slot = engine.resource_slot();
  s.resources = engine.resources();
  s.settings = engine.session_settings();
  s.local_decoder_serves = [](bool allowed, std::string_view language) {
    return kavrel::asr::qwen::loader::local_qwen_available(allowed, language);
  };
  // The game's RNNLMs and dictionaries are queued for the lifecycle's languages; models that
  // arrive are picked up by deciding every language again and refreshing those that changed.
  s.game_resources = engine.game_resources();
  if (const auto& rnnlm = engine.rnnlm()) {
    s.rnnlm_lifecycle = true;
    s.reinit_rnnlm = [rnnlm, session = engine.session()]() -> Async<void> {
      const std::vector<std::string> changed = rnnlm->init_all_languages();
      if (changed.empty() || !session) co_return;
      std::function<void(pipeline::Pipeline&)> step = [changed](pipeline::Pipeline& pipe) {
        pipe.refresh_rnnlms(changed);
      };
      auto refreshing = session->with_pipeline(std::move(step));
      co_await std::move(refreshing);
    };
  }
  // Gaming mode, the hotword lifecycle and the NPC voice profiles are not held by this engine yet.
  return s;
}

Async<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name) {
  if (!serves(name)) co_return std::unexpected(OpError::unknown_op(name));
  if (name == "resource.set_owned_slots") co_return co_await set_owned_slots(args);
  const PackServices services = engine ? services_of(*engine) : PackServices{};
  if (name == "resource.reload_slots") co_return co_await reload_slots(args, services);
  if (name == "resource.ensure_game") {
    if (!engine) co_return std::unexpected(OpError::not_ready("ResourceManager not initialized"));
    co_return ensure_game(args, engine->runtime(), services);
  }
  co_return co_await prefetch_startup(args, services);
}

}  // namespace kavrel::ops::resource_packs
