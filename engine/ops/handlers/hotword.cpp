#include "engine/ops/handlers/hotword.h"

#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/hotword_records.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/engine.h"
#include "engine/hotword/lifecycle.h"
#include "engine/hotword/op_support.h"
#include "engine/hotword/user_entry.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handler.h"
#include "engine/ops/refusals.h"
#include "engine/resources/game_resources.h"

namespace kavrel::ops::hotword::args {

struct InitializeArgs {
  std::string dict_dir;
  bool deploy_bundled = false;  // absent: false; null is refused
};

struct AddArgs {
  std::string phrase;
  std::optional<std::vector<std::string>> variants;
  std::optional<float> score;
};

struct UserAddArgs {
  std::string phrase;
  std::optional<bool> keep_untranslated;
  std::optional<std::string> translation;
  std::optional<std::string> translation_lang;
};

struct UserSaveArgs {
  std::vector<records::UserHotword> hotwords;
};

struct IdArgs {
  std::string id;
};

struct ExportArgs {
  std::string path;
  std::string lang = "en";
  std::vector<std::string> allowed_dirs;
};

struct UserUpdateArgs {
  std::string id;
  std::string phrase;
  std::optional<bool> keep_untranslated;
  std::optional<std::string> translation;
  std::optional<std::string> translation_lang;
};

struct UserStatusArgs {
  // Absent: empty and false; null is refused.
  std::vector<std::string> languages;
  bool accurate_mode = false;
};

}  // namespace kavrel::ops::hotword::args

KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::InitializeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::AddArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::UserAddArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::UserSaveArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::IdArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::UserUpdateArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::UserStatusArgs);
KAVREL_JSON_DECLARE(kavrel::ops::hotword::args::ExportArgs);

namespace HA = kavrel::ops::hotword::args;

template <>
struct kavrel::json::Describe<HA::InitializeArgs> {
  using T = HA::InitializeArgs;
  static constexpr std::string_view name = "HotwordInitializeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("dict_dir", &T::dict_dir), field("deploy_bundled", &T::deploy_bundled).defaulted(false)};
};
KAVREL_JSON_DEFINE(HA::InitializeArgs);

template <>
struct kavrel::json::Describe<HA::AddArgs> {
  using T = HA::AddArgs;
  static constexpr std::string_view name = "HotwordAddArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("phrase", &T::phrase), field("variants", &T::variants), field("score", &T::score)};
};
KAVREL_JSON_DEFINE(HA::AddArgs);

template <>
struct kavrel::json::Describe<HA::UserAddArgs> {
  using T = HA::UserAddArgs;
  static constexpr std::string_view name = "UserHotwordAddArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("phrase", &T::phrase), field("keep_untranslated", &T::keep_untranslated),
                 field("translation", &T::translation), field("translation_lang", &T::translation_lang)};
};
KAVREL_JSON_DEFINE(HA::UserAddArgs);

template <>
struct kavrel::json::Describe<HA::UserSaveArgs> {
  using T = HA::UserSaveArgs;
  static constexpr std::string_view name = "UserHotwordSaveArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("hotwords", &T::hotwords)};
};
KAVREL_JSON_DEFINE(HA::UserSaveArgs);

template <>
struct kavrel::json::Describe<HA::IdArgs> {
  using T = HA::IdArgs;
  static constexpr std::string_view name = "IdArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};
KAVREL_JSON_DEFINE(HA::IdArgs);

template <>
struct kavrel::json::Describe<HA::UserUpdateArgs> {
  using T = HA::UserUpdateArgs;
  static constexpr std::string_view name = "UserHotwordUpdateArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("phrase", &T::phrase), field("keep_untranslated", &T::keep_untranslated),
                 field("translation", &T::translation), field("translation_lang", &T::translation_lang)};
};
KAVREL_JSON_DEFINE(HA::UserUpdateArgs);

template <>
struct kavrel::json::Describe<HA::UserStatusArgs> {
  using T = HA::UserStatusArgs;
  static constexpr std::string_view name = "UserVocabularyStatusArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("languages", &T::languages).defaulted(),
                                            field("accurate_mode", &T::accurate_mode).defaulted(false)};
};
KAVREL_JSON_DEFINE(HA::UserStatusArgs);

template <>
struct kavrel::json::Describe<HA::ExportArgs> {
  using T = HA::ExportArgs;
  static constexpr std::string_view name = "HotwordExportArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("path", &T::path), field("lang", &T::lang).defaulted(std::string_view("en")),
                                            field("allowed_dirs", &T::allowed_dirs).defaulted()};
};
KAVREL_JSON_DEFINE(HA::ExportArgs);

namespace kavrel::ops::hotword {

namespace {

using json::Value;
using Manager = std::shared_ptr<::kavrel::hotword::HotwordManager>;
namespace H = ::kavrel::hotword;

constexpr std::string_view kNotInitialized = "Hotword manager not initialized";

boost::asio::awaitable<std::optional<Manager>> held_manager(const engine::Engine& engine) {
  const auto& slot = engine.hotwords();
  if (!slot) co_return std::nullopt;
  auto held = co_await slot->lock();
  if (!*held) co_return std::nullopt;
  co_return *held;
}

boost::asio::awaitable<std::expected<Manager, OpError>> manager(const engine::Engine& engine) {
  auto m = co_await held_manager(engine);
  if (!m) co_return std::unexpected(OpError::not_ready(std::string(kNotInitialized)));
  co_return std::move(*m);
}

std::expected<std::vector<records::UserHotword>, OpError> list_user(const H::HotwordManager& m,
                                                                    std::string_view context = "Failed to get user hotwords") {
  auto entries = m.read_user_dictionary();
  if (!entries) return std::unexpected(H::error_reply(context, std::move(entries.error())));
  std::vector<records::UserHotword> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(H::user_hotword_of(e));
  return out;
}

bool same_phrase(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The checks of a trimmed user hotword and its trimmed translation.
std::expected<void, OpError> validate_user(std::string_view phrase, const std::optional<std::string>& translation) {
  if (phrase.empty()) return std::unexpected(OpError::invalid_args("Phrase cannot be empty"));
  if (text::scalar_count(phrase) > 50) return std::unexpected(OpError::invalid_args("Phrase too long (max 50 characters)"));
  if (phrase.find(',') != std::string_view::npos)
    return std::unexpected(OpError::invalid_args("Phrase cannot contain a comma"));
  if (translation && text::scalar_count(*translation) > 100)
    return std::unexpected(OpError::invalid_args("Translation too long (max 100 characters)"));
  return {};
}

// The trimmed phrase and translation (a blank translation is none) of a request, checked.
struct UserText {
  std::string phrase;
  std::optional<std::string> translation;
};
std::expected<UserText, OpError> user_text(std::string_view phrase, const std::optional<std::string>& translation) {
  UserText t{trimmed(phrase), std::nullopt};
  if (translation) {
    t.translation = trimmed(*translation);
    if (t.translation->empty()) t.translation.reset();
  }
  if (auto ok = validate_user(t.phrase, t.translation); !ok) return std::unexpected(std::move(ok.error()));
  return t;
}

std::expected<void, OpError> store_all(const H::HotwordManager& m, const std::vector<records::UserHotword>& list,
                                       std::string_view context) {
  std::vector<H::HotwordEntry> entries;
  entries.reserve(list.size());
  for (const auto& h : list) entries.push_back(H::entry_of_user_hotword(h));
  if (auto saved = m.save_user_dictionary(entries); !saved)
    return std::unexpected(H::error_reply(context, std::move(saved.error())));
  return {};
}

boost::asio::awaitable<OpResult> user_add(const H::HotwordManager& m, HA::UserAddArgs a) {
  auto t = user_text(a.phrase, a.translation);
  if (!t) co_return std::unexpected(std::move(t.error()));
  records::UserHotword h;
  h.phrase = std::move(t->phrase);
  h.keep_untranslated = a.keep_untranslated.value_or(false);
  if (t->translation) {
    const std::string lang = a.translation_lang ? trimmed(*a.translation_lang) : std::string();
    if (lang.empty()) co_return std::unexpected(OpError::invalid_args("translation_lang is required with a translation"));
    h.translation = std::move(t->translation);
    h.translation_lang = text::ascii_lower(lang);
  }
  auto list = list_user(m, "Failed to check existing hotwords");
  if (!list) co_return std::unexpected(std::move(list.error()));
  for (const auto& old : *list) {
    if (same_phrase(old.phrase, h.phrase))
      co_return std::unexpected(OpError::engine("This word already exists in your list"));
  }
  if (list->size() >= 10) co_return std::unexpected(OpError::engine("Maximum 10 user hotwords reached"));
  auto identity = H::new_user_identity();
  h.id = std::move(identity.id);
  h.created_at = std::move(identity.created_at);
  h.updated_at = std::move(identity.updated_at);
  list->push_back(h);
  if (auto stored = store_all(m, *list, "Failed to add hotword"); !stored) co_return std::unexpected(std::move(stored.error()));
  log::info("[OPS] added a user hotword ({} characters)", text::scalar_count(h.phrase));
  co_return reply(h);
}

boost::asio::awaitable<OpResult> user_update(const H::HotwordManager& m, HA::UserUpdateArgs a) {
  auto t = user_text(a.phrase, a.translation);
  if (!t) co_return std::unexpected(std::move(t.error()));
  auto list = list_user(m);
  if (!list) co_return std::unexpected(std::move(list.error()));
  const auto it = std::ranges::find(*list, a.id, &records::UserHotword::id);
  if (it == list->end()) co_return std::unexpected(OpError::engine("Hotword not found"));
  for (const auto& other : *list) {
    if (other.id != a.id && same_phrase(other.phrase, t->phrase))
      co_return std::unexpected(OpError::engine("This word already exists in your list"));
  }
  std::optional<std::string> lang;
  if (t->translation && it->translation == t->translation && it->translation_lang) {
    lang = it->translation_lang;
  } else if (a.translation_lang) {
    lang = text::ascii_lower(trimmed(*a.translation_lang));
  }
  if (t->translation && !lang)
    co_return std::unexpected(OpError::invalid_args("translation_lang is required with a changed translation"));
  it->phrase = std::move(t->phrase);
  it->keep_untranslated = a.keep_untranslated.value_or(false);
  it->translation = std::move(t->translation);
  it->translation_lang = it->translation ? std::move(lang) : std::nullopt;
  it->updated_at = H::new_user_identity().updated_at;
  const records::UserHotword updated = *it;
  if (auto stored = store_all(m, *list, "Failed to save hotwords"); !stored) co_return std::unexpected(std::move(stored.error()));
  log::info("[OPS] updated a user hotword ({} characters)", text::scalar_count(updated.phrase));
  co_return reply(updated);
}

boost::asio::awaitable<OpResult> user_remove(const H::HotwordManager& m, const HA::IdArgs& a) {
  auto list = list_user(m);
  if (!list) co_return std::unexpected(std::move(list.error()));
  const auto it = std::ranges::find(*list, a.id, &records::UserHotword::id);
  if (it == list->end()) co_return std::unexpected(OpError::engine("Hotword not found"));
  auto removed = m.remove_user_hotword(it->phrase);
  if (!removed) co_return std::unexpected(H::error_reply("Failed to remove hotword", std::move(removed.error())));
  if (!*removed) co_return std::unexpected(OpError::engine("Hotword not found"));
  log::info("[OPS] removed a user hotword");
  co_return reply(Value(true));
}

boost::asio::awaitable<OpResult> user_save(const H::HotwordManager& m, HA::UserSaveArgs a) {
  if (a.hotwords.size() > 10)
    co_return std::unexpected(
        OpError::invalid_args("Maximum 10 user hotwords allowed, got " + std::to_string(a.hotwords.size())));
  for (auto& h : a.hotwords) {
    auto t = user_text(h.phrase, h.translation);
    if (!t) co_return std::unexpected(std::move(t.error()));
    h.phrase = std::move(t->phrase);
    h.translation = std::move(t->translation);
  }
  if (auto stored = store_all(m, a.hotwords, "Failed to save user hotwords"); !stored)
    co_return std::unexpected(std::move(stored.error()));
  log::info("[OPS] saved {} user hotwords", a.hotwords.size());
  co_return reply(Value(true));
}

// The requested languages the user vocabulary does not reach in the mode, and the stored count.
records::VocabularyStatus user_status(const H::HotwordManager* m, const HA::UserStatusArgs& a) {
  records::VocabularyStatus out;
  out.accurate_mode = a.accurate_mode;
  out.max = 10;
  for (const auto& given : a.languages) {
    std::string lang = trimmed(given);
    if (lang.empty() || text::ascii_lower(lang) == "auto") continue;
    const bool covered =
        out.accurate_mode ? ::kavrel::asr::qwen::language_supported(lang)
                    : ::kavrel::asr::qwen::language_supported_extended(lang);
    if (covered) continue;
    if (std::ranges::any_of(out.uncovered_languages, [&](const std::string& seen) { return same_phrase(seen, lang); }))
      continue;
    out.uncovered_languages.push_back(std::move(lang));
  }
  if (m) {
    if (auto entries = m->read_user_dictionary()) out.count = entries->size();
  }
  return out;
}

// Re-exports the current language's hotwords after a change of the user vocabulary; a failure
// is only logged, the change stands.
boost::asio::awaitable<void> reexport_after_user_change(const engine::Engine& engine) {
  const auto& lifecycle = engine.hotword_lifecycle();
  const auto& sink = engine.events();
  if (!lifecycle || !sink) co_return;
  auto done = co_await lifecycle->reload_dictionaries(engine.runtime(), *sink);
  if (!done) log::warn("[OPS] user hotwords saved; re-export failed: {}", done.error());
}

template <class A>
std::expected<A, OpError> read(const Value& args) {
  return read_args<A>(args);
}

constexpr Domain kDomain{"hotword.", {}, "hotword"};

}  // namespace

std::expected<std::filesystem::path, OpError> check_export_path(std::string_view given,
                                                               const std::filesystem::path& hotwords_dir,
                                                               const std::vector<std::string>& allowed_dirs) {
  namespace stdfs = std::filesystem;
  constexpr std::size_t kMaxPath = 4096;
  if (given.size() > kMaxPath) return std::unexpected(OpError::invalid_args("Path too long (max 4096 characters)"));
  std::vector<stdfs::path> roots;
  const auto add_root = [&](const stdfs::path& dir) {
    std::error_code ec;
    auto root = stdfs::canonical(dir, ec);
    if (!ec) roots.push_back(std::move(root));
  };
  add_root(hotwords_dir);
  for (const auto& dir : allowed_dirs) add_root(dir);
  // Whole components: "/a/bc" is not under "/a/b".
  const auto under_a_root = [&](const stdfs::path& p) {
    return std::ranges::any_of(roots, [&](const stdfs::path& root) {
      auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
      return r == root.end();
    });
  };
  const auto invalid = [](std::string_view why) {
    return std::unexpected(OpError::invalid_args("Invalid export path: " + std::string(why)));
  };

  const stdfs::path path{std::string(given)};
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(path, ec);
  if (ec) {
    // Not there yet: the parent must resolve inside a root, and the last component name a file.
    const stdfs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return invalid("Invalid path");
    std::error_code parent_ec;
    const stdfs::path parent = stdfs::canonical(path.has_parent_path() ? path.parent_path() : stdfs::path("."), parent_ec);
    if (parent_ec) return invalid(parent_ec.message());
    if (!under_a_root(parent)) return invalid("Path is not within an allowed directory");
    resolved = parent / name;
  }
  if (resolved.native().size() > kMaxPath)
    return std::unexpected(OpError::invalid_args("Resolved path too long (max 4096 characters)"));
  if (!under_a_root(resolved)) {
    return std::unexpected(OpError::invalid_args("Export path must be within the hotwords directory or an allowed "
                                                 "folder. Path '" + std::string(given) + "' is not allowed."));
  }
  return resolved;
}

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "hotword.initialize", "hotword.is_initialized", "hotword.stats", "hotword.reload", "hotword.add",
      "hotword.dict_dir", "hotword.reload_after_change", "hotword.user_list", "hotword.user_status",
      "hotword.user_save", "hotword.user_add", "hotword.user_update", "hotword.user_remove", "hotword.user_clear",
      "hotword.prefetch_generic", "hotword.for_language", "hotword.all", "hotword.export"};
  if (std::ranges::find(kNames, name) == kNames.end()) co_return std::unexpected(OpError::unknown_op(name));
  if (!engine) co_return answer_not_installed(kDomain, name);

  if (name == "hotword.initialize") {
    auto a = read<HA::InitializeArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (!engine->hotwords()) co_return std::unexpected(OpError::not_ready(std::string(kNotInitialized)));
    auto done = co_await H::initialize_manager(a->dict_dir, *engine->hotwords(), a->deploy_bundled,
                                               H::notifying_environment(engine->events()));
    if (!done) co_return std::unexpected(OpError::engine(std::move(done.error())));
    co_return reply(Value{{"initialized_now", done->initialized_now}});
  }
  if (name == "hotword.is_initialized") {
    if (auto none = expect_no_args(args); !none) co_return std::unexpected(std::move(none.error()));
    co_return reply(Value((co_await held_manager(*engine)).has_value()));
  }
  if (name == "hotword.user_status") {
    auto a = read<HA::UserStatusArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    const auto m = co_await held_manager(*engine);
    co_return reply(user_status(m ? m->get() : nullptr, *a));
  }
  if (name == "hotword.prefetch_generic") {
    // Queues the generic gaming dictionaries and reloads the dictionaries when one was queued or
    // is installed already. Needs no hotword manager; answers true whatever it found.
    if (auto none = expect_no_args(args); !none) co_return std::unexpected(std::move(none.error()));
    if (const auto& slot = engine->resource_slot())
      co_await resources::queue_base_gaming_update(slot, engine->game_resources());
    co_return reply(Value(true));
  }
  if (name == "hotword.for_language" || name == "hotword.all") co_return answer_not_installed(kDomain, name);
  if (name == "hotword.export") {
    auto a = read<HA::ExportArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto m = co_await manager(*engine);
    if (!m) co_return std::unexpected(std::move(m.error()));
    auto target = check_export_path(a->path, (*m)->dir(), a->allowed_dirs);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (auto done = (*m)->export_to_file(a->lang, *target); !done)
      co_return std::unexpected(H::error_reply("Failed to export hotwords", std::move(done.error())));
    co_return reply(Value{{"path", text::lossy_utf8(target->string())}});
  }

  // The operations below read their arguments before they take the manager.
  std::optional<HA::AddArgs> add;
  std::optional<HA::UserAddArgs> uadd;
  std::optional<HA::UserSaveArgs> usave;
  std::optional<HA::IdArgs> id;
  std::optional<HA::UserUpdateArgs> uupdate;
  if (name == "hotword.add") {
    auto a = read<HA::AddArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    add = std::move(*a);
  } else if (name == "hotword.user_add") {
    auto a = read<HA::UserAddArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    uadd = std::move(*a);
  } else if (name == "hotword.user_save") {
    auto a = read<HA::UserSaveArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    usave = std::move(*a);
  } else if (name == "hotword.user_update") {
    auto a = read<HA::UserUpdateArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    uupdate = std::move(*a);
  } else if (name == "hotword.user_remove") {
    auto a = read<HA::IdArgs>(args);
    if (!a) co_return std::unexpected(std::move(a.error()));
    id = std::move(*a);
  } else if (auto none = expect_no_args(args); !none) {
    co_return std::unexpected(std::move(none.error()));
  }

  auto m = co_await manager(*engine);
  if (!m) co_return std::unexpected(std::move(m.error()));
  H::HotwordManager& mgr = **m;

  if (name == "hotword.stats") co_return reply(mgr.stats());
  if (name == "hotword.reload") {
    if (auto done = mgr.reload(); !done)
      co_return std::unexpected(H::error_reply("Failed to reload dictionaries", std::move(done.error())));
    log::info("[OPS] hotword dictionaries reloaded");
    co_return reply(Value(true));
  }
  if (name == "hotword.add") {
    H::RuntimeHotwordArgs r{std::move(add->phrase), add->variants.value_or(std::vector<std::string>{}), add->score};
    if (auto done = H::add_runtime_hotword(mgr, r); !done) co_return std::unexpected(std::move(done.error()));
    co_return reply(Value(true));
  }
  if (name == "hotword.reload_after_change") {
    if (auto done = mgr.reload(); !done)
      co_return std::unexpected(H::error_reply("Failed to reload dictionaries", std::move(done.error())));
    const auto& sink = engine->events();
    if (!sink) co_return std::unexpected(refusal::hotword_host());
    if (!engine->hotword_lifecycle())
      co_return std::unexpected(OpError::engine("Failed to reload hotword lifecycle: this engine exports no hotwords"));
    auto done = co_await engine->hotword_lifecycle()->reload_dictionaries(engine->runtime(), *sink);
    if (!done) co_return std::unexpected(OpError::engine("Failed to reload hotword lifecycle: " + done.error()));
    log::info("[OPS] hotword lifecycle reloaded after dictionary change");
    co_return reply(Value(true));
  }
  if (name == "hotword.dict_dir") co_return reply(Value(text::lossy_utf8(mgr.dir().string())));
  if (name == "hotword.user_list") {
    auto list = list_user(mgr);
    if (!list) co_return std::unexpected(std::move(list.error()));
    log::info("[OPS] retrieved {} user hotwords", list->size());
    Value out = Value::array();
    for (const auto& h : *list) {
      auto one = reply(h);
      if (!one) co_return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    co_return reply(std::move(out));
  }
  OpResult changed = std::unexpected(OpError::unknown_op(name));
  if (name == "hotword.user_add") {
    changed = co_await user_add(mgr, std::move(*uadd));
  } else if (name == "hotword.user_update") {
    changed = co_await user_update(mgr, std::move(*uupdate));
  } else if (name == "hotword.user_save") {
    changed = co_await user_save(mgr, std::move(*usave));
  } else if (name == "hotword.user_remove") {
    changed = co_await user_remove(mgr, *id);
  } else if (auto done = mgr.save_user_dictionary({}); !done) {  // hotword.user_clear
    changed = std::unexpected(H::error_reply("Failed to clear hotwords", std::move(done.error())));
  } else {
    log::info("[OPS] cleared all user hotwords");
    changed = reply(Value(true));
  }
  if (changed) co_await reexport_after_user_change(*engine);
  co_return changed;
}

}  // namespace kavrel::ops::hotword
