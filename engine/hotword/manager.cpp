/*
 * Builds one merged hotword set out of several dictionary files and answers lookups over it. A
 * reload gathers the files into a fresh set, computes its fingerprint and then swaps it in under
 * the write lock. Language reads, statistics and the plain export work from that set, while game
 * and generic lookups open their dictionaries again at each call. Both routes go through
 * load_dictionary, which validates a dictionary before its entries are used. Edits to the player's
 * vocabulary read, change and rewrite its file without touching the merged set, so they reach the
 * set at the next reload.
 */
#include "engine/hotword/manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/set_aside.h"
#include "core/json/timestamp.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/hotword/builtin_store.h"
#include "engine/hotword/sealed.h"
#include "engine/hotword/user_entry.h"
#include "platform/paths/paths.h"
#include "platform/shell/process/running.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;

// Ties a process name to a context. The context is also a file stem: reload looks for context +
// ".yaml" in the hotwords directory.
struct ProcessContext {
  std::string_view process;
  std::string_view context;
};

// Names match whole and case-sensitively, hence a row for each spelling: "VRChat.exe" and
// "vrchat.exe" both give "vrchat", but "VRCHAT.EXE" gives nothing. The count must grow with a new
// row or the array does not compile; spare rows would hold an empty name, which running_contexts
// skips.
constexpr std::array<ProcessContext, 20> kProcessContexts = {{
    {"VRChat.exe", "vrchat"},
    {"vrchat.exe", "vrchat"},
    {"VRChat", "vrchat"},
    {"Discord.exe", "discord"},
    {"discord.exe", "discord"},
    {"Discord", "discord"},
    {"discord", "discord"},
    {"df_launcher.exe", "delta_force"},
    {"DeltaForceClient-Win64-Shipping.exe", "delta_force"},
    {"Overwatch.exe", "overwatch"},
    {"League of Legends.exe", "league_of_legends"},
    {"LeagueClient.exe", "league_of_legends"},
    {"FiveM.exe", "fivem"},
    {"steam.exe", "steam"},
    {"Steam.exe", "steam"},
    {"steam", "steam"},
    {"obs64.exe", "streaming"},
    {"obs.exe", "streaming"},
    {"obs", "streaming"},
    {"OBS", "streaming"},
}};

// The name serves as both folder name and file stem in generic_dictionaries; the slang flag is
// handed on with each entry taken from that dictionary.
struct Generic {
  std::string_view name;
  bool slang;
};
// The order here is the order in which generic_dictionaries returns the entries.
constexpr std::array<Generic, 3> kGenerics = {{{"base_gaming", false}, {"gaming_advanced", false}, {"internet_slang", true}}};

// File names deleted from the hotwords directory by remove_deployed_dictionaries. The player's
// "user_custom.yaml" must stay off this list, or the vocabulary would be deleted with them.
constexpr std::array<std::string_view, 7> kDeployed = {
    "gaming_advanced.yaml",   "internet_slang.yaml",          "base_gaming.yaml", "delta_force.yaml",
    "overwatch.yaml",         "league_of_legends.yaml",       "fast_conformer_languages.yaml"};

// A second folder spelling for a game, which game_dictionary tries after the id itself.
std::optional<std::string_view> game_alias(std::string_view game) {
  if (game == "delta_force") return "deltaforce";
  return std::nullopt;
}

// The language becomes a path component in game_dictionary, so dots and separators are refused:
// "zh-CN" passes, "../en" and a text of 17 bytes do not.
bool valid_language(std::string_view language) {
  if (language.empty() || language.size() > 16) return false;
  return std::ranges::all_of(language, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// An entry without languages belongs to every language. Otherwise a whole tag must match with
// ASCII case folded: "ZH-cn" matches "zh-CN", but "zh" does not.
bool lists_language(const HotwordEntry& e, std::string_view language) {
  return e.languages.empty() ||
         std::ranges::any_of(e.languages, [&](const std::string& l) { return text::ascii_lower(l) == text::ascii_lower(language); });
}

// Keeps source labels valid UTF-8, since a file name on disk may hold arbitrary bytes. The
// fallback is returned unchecked.
std::string utf8_name_or(const stdfs::path& p, std::string fallback) {
  std::string s = p.string();
  return text::is_valid_utf8(s) ? s : fallback;
}

// The file's stem: up to its last "."; a name whose only "." leads, and "..", whole.
std::string stem_label(const stdfs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  return text::is_valid_utf8(stem) ? stem : "unknown";
}

// Looks at the path itself without following a symbolic link, so a dangling link counts as
// existing and fails later, when loaded. A status error counts as absent.
bool exists_any(const stdfs::path& p) {
  // System calls stop at the first NUL, so a path containing one would be looked up under a
  // shorter name.
  if (p.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  const auto st = stdfs::symlink_status(p, ec);
  return !ec && st.type() != stdfs::file_type::not_found;
}

// A directory that is missing or cannot be opened gives an empty list. Entries come in the order
// the file system yields them, which is not sorted.
std::vector<stdfs::directory_entry> listing(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Follows symbolic links, so a link to a folder counts as one; an error reads as not a directory.
bool is_dir(const stdfs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Pads to a fixed width: 255 becomes "00000000000000ff".
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

std::string now_text() {
  // RFC 3339 with the offset written +00:00.
  std::string s = json::format_rfc3339(json::Timestamp::now());
  // "2024-01-01T00:00:00Z" becomes "2024-01-01T00:00:00+00:00"; a text that does not end in "Z" is
  // left as it is.
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

// Phrases equal with the ASCII letters folded (other characters exact).
bool same_user_hotword(std::string_view a, std::string_view b) {
  // Comparing bytes is enough here: the bytes of a multi-byte UTF-8 character all lie outside A-Z,
  // so they are never folded. "GG" equals "gg", while "É" and "é" differ.
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return fold(x) == fold(y);
         });
}

// What the log says of a problem with the player's vocabulary file: its kind, and the text only
// of a file-system failure (a parse or validation message may quote the player's words).
std::string vocabulary_problem(const HotwordError& e) {
  switch (e.kind) {
    case HotwordError::Kind::Parse: return "the file does not parse";
    case HotwordError::Kind::Validation: return "an entry breaks the dictionary rules";
    default: return e.display();
  }
}

}  // namespace

// Lower case only, unlike valid_language: "delta_force" passes and "Delta_Force" does not. The id
// names both a folder and a file, which is why dots and slashes are excluded.
bool valid_hotword_game_id(std::string_view game_id) {
  if (game_id.empty() || game_id.size() > 64) return false;
  return std::ranges::all_of(game_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

ManagerEnvironment ManagerEnvironment::system() {
  return {[] { return platform::shell::running_process_names(); },
          []() -> std::optional<stdfs::path> {
            // Resolved when the function is called, not when the environment is built. Without a
            // result wire_served_dir leaves the served folder unset.
            auto paths = platform::resolve_paths(platform::PathEnv::from_process());
            if (!paths) return std::nullopt;
            return paths->data_dir;
          },
          {}};
}

// The environment's functions are empty here, so they have to be tested before a call; calling an
// empty std::function throws.
HotwordManager::HotwordManager() : HotwordManager({}, {}, {}, false) {}

HotwordManager::HotwordManager(stdfs::path dir, ExportSettings settings, ManagerEnvironment env, bool use_builtin)
    : dir_(std::move(dir)), export_(std::move(settings)), use_builtin_store_(use_builtin), env_(std::move(env)) {}

std::expected<std::shared_ptr<HotwordManager>, HotwordError> HotwordManager::create(stdfs::path dir,
                                                                                    ExportSettings settings,
                                                                                    ManagerEnvironment env) {
  if (!exists_any(dir)) {
    if (auto made = fs::create_dirs_private(dir); !made) return std::unexpected(HotwordError::io(made.error().message()));
    log::info("Created hotword directory: {}", dir.string());
  }
  // The constructor is private, which rules out std::make_shared, so the object is created with
  // new inside a member function.
  std::shared_ptr<HotwordManager> m(new HotwordManager(std::move(dir), std::move(settings), std::move(env), true));
  if (auto ok = m->reload(); !ok) log::warn("Failed to load hotword dictionaries on startup: {}", ok.error().display());
  return m;
}

// Fills the set directly, without the normalising and merging a reload does, so duplicates and
// spellings stay as given. An entry listing "en" and "de" is copied into both language lists but
// appears once among the entries; one without languages goes under "*".
std::shared_ptr<HotwordManager> HotwordManager::from_entries(std::vector<HotwordEntry> entries,
                                                             ExportSettings settings) {
  std::shared_ptr<HotwordManager> m(new HotwordManager({}, std::move(settings), {}, false));
  for (auto& e : entries) {
    auto& lists = m->set_.by_language;
    if (e.languages.empty())
      lists["*"].push_back(e);
    else
      for (const auto& code : e.languages) lists[code].push_back(e);
    // The entry is moved away here, so the copies into the language lists have to be made first.
    m->set_.entries.push_back(std::move(e));
  }
  m->set_.update_fingerprint();
  return m;
}

// Works file by file: a missing one is skipped, and one that cannot be removed is logged without
// stopping the rest.
void HotwordManager::remove_deployed_dictionaries(const stdfs::path& dir) {
  if (!exists_any(dir)) {
    if (auto made = fs::create_dirs_private(dir); !made) {
      log::warn("Failed to create hotwords directory {}: {}", dir.string(), made.error().message());
      return;
    }
  }
  for (std::string_view name : kDeployed) {
    const stdfs::path p = dir / name;
    if (!exists_any(p)) continue;
    std::error_code ec;
    stdfs::remove(p, ec);
    if (ec)
      log::warn("Failed to remove dictionary file {}: {}", name, ec.message());
    else
      log::info("Removed a deployed dictionary file: {}", name);
  }
}

// Without a data folder nothing changes and no reload runs. The folder has to be set before the
// reload, because reload reads it to find the games.
void HotwordManager::wire_served_dir() {
  const auto data = env_.data_dir ? env_.data_dir() : std::nullopt;
  if (!data) return;
  served_dir_ = *data / "data" / "hotwords";
  if (auto ok = reload(); !ok)
    log::warn("Failed to reload hotword dictionaries after wiring the served dictionary dir: {}", ok.error().display());
}

// Mirrors the order of load_dictionary: the built-in store is asked first, then the disk.
bool HotwordManager::dictionary_exists(const stdfs::path& path) const {
  if (builtin_store::answers(path, dir_, use_builtin_store_)) return true;
  return exists_any(path);
}

// Yields the text from the built-in store, a sealed file or a plain file, then parses and
// validates it alike. The kind of error matters to callers: read_user_dictionary moves a file
// aside on Parse or Validation but leaves it in place on Io.
std::expected<HotwordDictionary, HotwordError> HotwordManager::load_dictionary(const stdfs::path& path) const {
  std::string text;
  // A built-in answer wins over a file on disk at the same path, which is then not opened.
  if (auto builtin = builtin_store::text_for_path(path, dir_, use_builtin_store_)) {
    text = std::move(*builtin);
  } else {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(HotwordError::io(ec.message()));
    // Measured before reading, so an oversized file is not pulled into memory. It counts as Parse,
    // since trying again would not help.
    if (size > kMaxDictionaryBytes)
      return std::unexpected(HotwordError::parse(fmt::format("{} is larger than {} bytes", path.string(), kMaxDictionaryBytes)));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(HotwordError::io(fmt::format("cannot open {}", path.string())));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(HotwordError::io(fmt::format("cannot read {}", path.string())));
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Tested on the raw bytes before the UTF-8 check, which applies to plain files only; sealed
    // content need not be text.
    if (sealed::is_sealed(raw)) {
      auto opened = sealed::open(raw);
      if (!opened) return std::unexpected(HotwordError::parse(fmt::format("sealed dictionary {} does not open", path.string())));
      text = std::move(*opened);
    } else {
      if (!text::is_valid_utf8(bytes)) return std::unexpected(HotwordError::parse(fmt::format("{} is not UTF-8", path.string())));
      text = std::move(bytes);
    }
  }
  auto dictionary = parse_dictionary(text);
  if (!dictionary) return std::unexpected(HotwordError::parse(dictionary.error()));
  if (auto ok = validate_dictionary(*dictionary); !ok) return std::unexpected(HotwordError::validation(ok.error()));
  return std::move(*dictionary);
}

// A dictionary that fails is logged and left out while the others still load, so one broken file
// does not cost the whole set. Only dictionaries actually merged are named in the sources.
std::expected<void, HotwordError> HotwordManager::reload() {
  HotwordSet next;
  if (const stdfs::path base = dir_ / "base_gaming.yaml"; dictionary_exists(base)) {
    if (auto d = load_dictionary(base); !d) {
      log::warn("Failed to load base dictionary: {}", d.error().display());
    } else {
      // The base dictionary is merged with Append whatever its own settings say; context and game
      // dictionaries bring their own strategy.
      next.merge_dictionary(*d, keeps_existing(MergeStrategy::Append));
      next.sources.emplace_back("base_gaming");
    }
  }
  for (const auto& context : running_contexts()) {
    const stdfs::path p = dir_ / (context + ".yaml");
    if (!dictionary_exists(p)) continue;
    if (auto d = load_dictionary(p); !d) {
      log::warn("Failed to load {} dictionary: {}", context, d.error().display());
    } else {
      next.merge_dictionary(*d, keeps_existing(d->settings.merge_strategy));
      next.sources.push_back(context);
    }
  }
  if (served_dir_) {
    // Two layouts are accepted below a game's folder: "<folder>/hotwords.yaml" and "<name>.yaml".
    // Dictionaries of every game and language are merged here, whichever program is running.
    for (const auto& game : listing(*served_dir_ / "games")) {
      if (!is_dir(game)) continue;
      const std::string game_label = utf8_name_or(game.path().filename(), "unknown");
      for (const auto& item : listing(game.path())) {
        stdfs::path file;
        if (is_dir(item)) {
          file = item.path() / "hotwords.yaml";
          if (!exists_any(file)) continue;
        } else {
          const std::string name = item.path().filename().string();
          const auto dot = name.rfind('.');
          // The extension must be exactly "yaml": "en.yml" and "en.YAML" are passed over without a
          // log line.
          if (dot == std::string::npos || name.substr(dot + 1) != "yaml") continue;
          file = item.path();
        }
        auto d = load_dictionary(file);
        if (!d) {
          log::warn("Failed to load game dictionary {}: {}", file.string(), d.error().display());
          continue;
        }
        next.merge_dictionary(*d, keeps_existing(d->settings.merge_strategy));
        // "games/overwatch/en/hotwords.yaml" and "games/overwatch/en.yaml" both become
        // "game/overwatch/en". A "hotwords.yaml" lying directly in the game's folder takes that
        // folder's name and becomes "game/overwatch/overwatch".
        std::string label = file.filename() == "hotwords.yaml"
                                ? utf8_name_or(file.parent_path().filename(), stem_label(file))
                                : stem_label(file);
        next.sources.push_back("game/" + game_label + "/" + label);
      }
    }
  }
  // Has to follow the other merges: it erases loaded entries of the same phrase, and a dictionary
  // merged afterwards could bring them back.
  merge_user_vocabulary(next);
  // Computed after the last change and before the swap, so a reader never meets new entries under
  // the old fingerprint, by which exports are cached.
  next.update_fingerprint();
  std::unique_lock lock(set_mutex_);
  set_ = std::move(next);
  // Entries put into the old set through with_set are not carried over, so their counter is reset
  // under the same lock.
  runtime_count_.store(0, std::memory_order_relaxed);
  log::info("Hotword dictionaries reloaded: {} entries from {} dictionaries", set_.entries.size(), set_.sources.size());
  return {};
}

// A missing file is an empty vocabulary, not an error.
std::expected<std::vector<HotwordEntry>, HotwordError> HotwordManager::peek_user_dictionary() const {
  // Without a directory the path would be the bare "user_custom.yaml", looked up in the process's
  // working directory.
  if (dir_.empty()) return std::vector<HotwordEntry>{};
  const stdfs::path p = dir_ / "user_custom.yaml";
  if (!exists_any(p)) return std::vector<HotwordEntry>{};
  auto user = load_dictionary(p);
  if (!user) return std::unexpected(user.error());
  return std::move(user->hotwords);
}

void HotwordManager::merge_user_vocabulary(HotwordSet& next) const {
  auto user = peek_user_dictionary();
  if (!user) {
    log::warn("[HOTWORD] user vocabulary left out of the recognizers' set: {}", vocabulary_problem(user.error()));
    return;
  }
  if (user->empty()) return;
  // The player's spelling wins over a dictionary's entry of the same hotword.
  for (const auto& e : *user) {
    HotwordEntry entry = normalize_entry(e, std::nullopt);
    // Compares with the normalised phrase, the form about to be inserted. If the vocabulary itself
    // repeats a phrase, the later entry replaces the earlier.
    next.erase_if([&](const HotwordEntry& loaded) { return same_user_hotword(loaded.phrase, entry.phrase); });
    next.insert(std::move(entry), false);
  }
  next.sources.emplace_back(kUserSource);
}

// Processes "steam", "Discord.exe" and "steam.exe" give "steam" and "discord". That order is also
// the order in which reload merges the context dictionaries.
std::vector<std::string> HotwordManager::running_contexts() const {
  std::vector<std::string> out;
  if (!env_.process_names) return out;
  for (const auto& name : env_.process_names()) {
    if (name.empty()) continue;
    auto it = std::ranges::find(kProcessContexts, std::string_view(name), &ProcessContext::process);
    if (it == kProcessContexts.end()) continue;
    if (std::ranges::find(out, it->context) == out.end()) out.emplace_back(it->context);
  }
  return out;
}

// Returns a copy made under the shared lock, so a later reload does not disturb a caller still
// walking the list.
std::vector<HotwordEntry> HotwordManager::read_dictionaries(std::string_view language) const {
  std::shared_lock lock(set_mutex_);
  return set_.for_language(language);
}

std::vector<HotwordEntry> HotwordManager::all_hotwords() const {
  std::shared_lock lock(set_mutex_);
  return set_.entries;
}

std::uint64_t HotwordManager::fingerprint() const {
  std::shared_lock lock(set_mutex_);
  return set_.fingerprint;
}

// One lock covers the count, sources and fingerprint, so they describe the same set. The time is
// that of this call, not of the last reload.
ops::records::HotwordStats HotwordManager::stats() const {
  std::shared_lock lock(set_mutex_);
  return {set_.entries.size(), set_.sources, hex16(set_.fingerprint), now_text()};
}

// The first candidate that exists decides the result. If it fails to load the answer is empty,
// with no step to the next candidate, unlike generic_dictionaries.
std::vector<HotwordEntry> HotwordManager::game_dictionary(std::string_view game_id, std::string_view language) const {
  if (!served_dir_) return {};
  // Checked before any path is built, since both values become path components.
  if (!valid_hotword_game_id(game_id) || !valid_language(language)) {
    log::warn("[HOTWORD] Refusing game dictionary lookup for an invalid game id or language");
    return {};
  }
  struct Candidate {
    stdfs::path path;
    bool language_file;
  };
  std::vector<Candidate> candidates;
  const auto add_game = [&](std::string_view g) {
    const stdfs::path games = *served_dir_ / "games" / g;
    candidates.push_back({games / language / "hotwords.yaml", true});
    candidates.push_back({games / (std::string(language) + ".yaml"), true});
  };
  // For "delta_force" and "en" the order is "games/delta_force/en/hotwords.yaml",
  // "games/delta_force/en.yaml", the same two below "games/deltaforce", and last
  // "delta_force.yaml" in the served folder.
  add_game(game_id);
  if (auto alias = game_alias(game_id)) add_game(*alias);
  candidates.push_back({*served_dir_ / (std::string(game_id) + ".yaml"), false});
  for (const auto& c : candidates) {
    if (!dictionary_exists(c.path)) continue;
    auto d = load_dictionary(c.path);
    if (!d) {
      log::warn("Failed to load game dictionary {}: {}", c.path.string(), d.error().display());
      return {};
    }
    std::vector<HotwordEntry> kept;
    // A file chosen by language is collected for that language, the shared flat file as a whole.
    // Both then pass the language filter, as an entry may name its own languages.
    for (auto& e : c.language_file ? d->collect_entries(language) : d->collect_entries())
      if (lists_language(e, language)) kept.push_back(std::move(e));
    return kept;
  }
  return {};
}

// Each generic dictionary comes from the first candidate that yields something, served copies
// before the local one. Entries of two candidates are not mixed, and phrases repeated across
// different generics are not removed.
std::vector<std::pair<bool, HotwordEntry>> HotwordManager::generic_dictionaries(std::string_view language) const {
  std::vector<std::pair<bool, HotwordEntry>> out;
  for (const auto& [name, slang] : kGenerics) {
    const std::string file = std::string(name) + ".yaml";
    const stdfs::path local = dir_ / file;
    std::vector<stdfs::path> candidates;
    if (served_dir_) {
      candidates.push_back(*served_dir_ / name / file);
      candidates.push_back(*served_dir_ / name / "hotwords.yaml");
      candidates.push_back(*served_dir_ / file);
    }
    candidates.push_back(local);
    for (const auto& path : candidates) {
      if (!dictionary_exists(path)) continue;
      const bool is_local = path == local || std::ranges::equal(path, local);
      auto d = load_dictionary(path);
      if (!d) {
        log::warn("[HOTWORD] dictionary {} failed to load ({}) - {}", path.string(), d.error().display(),
                  is_local ? "no fallback left, skipping it" : "falling back to the next candidate");
        continue;
      }
      std::vector<HotwordEntry> kept;
      for (auto& e : d->collect_entries())
        if (lists_language(e, language)) kept.push_back(std::move(e));
      // A served copy that parses but holds nothing for this language would hide the local one, so
      // the search goes on. The local file is the last candidate, so its empty result is accepted.
      if (kept.empty() && !is_local) {
        log::warn("[HOTWORD] served dictionary {} parsed but has no entries for '{}' - falling back", path.string(),
                  language);
        continue;
      }
      for (auto& e : kept) out.emplace_back(slang, std::move(e));
      break;
    }
  }
  return out;
}

std::expected<void, HotwordError> HotwordManager::export_to_file(std::string_view language,
                                                                 const stdfs::path& path) const {
  std::string text;
  for (const auto& e : read_dictionaries(language)) {
    text += e.phrase;
    // The score is written only when it differs from the default: with a default of 2.0, "gg" at
    // 2.0 gives "gg" and at 3.5 gives "gg :3.5".
    if (std::fabs(e.score - export_.default_score) > 0.01f) text += fmt::format(" :{:.1f}", e.score);
    text += '\n';
  }
  // The temporary file sits beside the target ("list.txt" uses "list.tmp"), so the rename stays
  // within one file system and replaces the target in one step.
  stdfs::path tmp = path;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(HotwordError::io(fmt::format("cannot create {}", tmp.string())));
    out << text;
    // Pushes the buffered text out now, so that a failed write shows in the stream's state before
    // the old export is replaced. The enclosing block closes the file ahead of the rename.
    out.flush();
    if (!out) return std::unexpected(HotwordError::io(fmt::format("cannot write {}", tmp.string())));
  }
  std::error_code ec;
  stdfs::rename(tmp, path, ec);
  if (ec) return std::unexpected(HotwordError::io(ec.message()));
  return {};
}

// The reading used before an edit. Unlike peek_user_dictionary it may move the file, so it is not
// a plain query.
std::expected<std::vector<HotwordEntry>, HotwordError> HotwordManager::read_user_dictionary() const {
  const stdfs::path p = dir_ / "user_custom.yaml";
  if (!exists_any(p)) return std::vector<HotwordEntry>{};
  auto d = load_dictionary(p);
  if (d) return std::move(d->hotwords);
  // A file that cannot be opened may read again later; one whose content does not load never
  // will, and would refuse every word the player adds. It is moved aside, untouched, and the
  // vocabulary starts empty.
  if (d.error().kind != HotwordError::Kind::Parse && d.error().kind != HotwordError::Kind::Validation)
    return std::unexpected(d.error());
  auto aside = fs::set_aside(p);
  if (!aside) {
    // Another reader moved it first: the vocabulary is empty now.
    if (aside.error().code == fs::FsErrc::not_found) return std::vector<HotwordEntry>{};
    log::warn("[HOTWORD] user vocabulary unreadable ({}) and could not be kept aside: {}", vocabulary_problem(d.error()),
              aside.error().message());
    // The damaged file is still in place, so the error is passed on; an empty list would let the
    // next save overwrite it.
    return std::unexpected(d.error());
  }
  log::warn("[HOTWORD] user vocabulary unreadable ({}); kept aside as {}", vocabulary_problem(d.error()), aside->string());
  // Called only once the move has succeeded, with the new path.
  if (env_.vocabulary_kept_aside) env_.vocabulary_kept_aside(*aside);
  return std::vector<HotwordEntry>{};
}

std::vector<HotwordEntry> HotwordManager::user_vocabulary() const {
  auto entries = peek_user_dictionary();
  if (!entries) {
    log::warn("[HOTWORD] user vocabulary unreadable: {}", vocabulary_problem(entries.error()));
    return {};
  }
  return std::move(*entries);
}

std::expected<void, HotwordError> HotwordManager::add_user_hotword(HotwordEntry entry) const {
  auto entries = read_user_dictionary();
  if (!entries) return std::unexpected(entries.error());
  const auto same = [&](const HotwordEntry& e) { return same_user_hotword(e.phrase, entry.phrase); };
  // The limit applies to new phrases only: with 10 entries stored, replacing one of them passes
  // and an eleventh is refused.
  if (std::ranges::none_of(*entries, same) && entries->size() >= kMaxUserHotwords)
    return std::unexpected(HotwordError::validation(fmt::format("Maximum {} user hotwords reached", kMaxUserHotwords)));
  // The comparison refers to the new entry's phrase, so it has to run before the entry is moved
  // into the list; the length below is taken early for the same reason.
  std::erase_if(*entries, same);
  const std::size_t length = text::scalar_count(entry.phrase);
  entries->push_back(std::move(entry));
  if (auto ok = save_user_dictionary(*entries); !ok) return ok;
  // The user's words stay out of the log: only their length.
  log::info("Added/updated user hotword ({} characters)", length);
  return {};
}

std::expected<bool, HotwordError> HotwordManager::remove_user_hotword(std::string_view phrase) const {
  auto entries = read_user_dictionary();
  if (!entries) return std::unexpected(entries.error());
  const std::size_t removed = std::erase_if(*entries, [&](const HotwordEntry& e) { return same_user_hotword(e.phrase, phrase); });
  // An unknown phrase is not an error, and the file is not rewritten for it.
  if (removed == 0) return false;
  if (auto ok = save_user_dictionary(*entries); !ok) return std::unexpected(ok.error());
  log::info("Removed user hotword ({} characters)", text::scalar_count(phrase));
  return true;
}

// Checks the whole list before writing, so a single bad entry leaves the stored file as it was.
std::expected<void, HotwordError> HotwordManager::save_user_dictionary(const std::vector<HotwordEntry>& entries) const {
  if (entries.size() > kMaxUserHotwords)
    return std::unexpected(HotwordError::validation(
        fmt::format("Maximum {} user hotwords allowed, got {}", kMaxUserHotwords, entries.size())));
  for (const auto& e : entries) {
    if (text::trim_white_space(e.phrase).empty())
      return std::unexpected(HotwordError::validation("Hotword phrase cannot be empty"));
    // Counts Unicode scalar values, not bytes: 50 Chinese characters of three bytes each take 150
    // bytes and still pass.
    if (text::scalar_count(e.phrase) > kMaxUserPhraseChars)
      return std::unexpected(HotwordError::validation(
          fmt::format("Hotword phrase '{}' too long (max {} chars)", e.phrase, kMaxUserPhraseChars)));
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(e.score >= 0.0f && e.score <= 5.0f))
      return std::unexpected(HotwordError::validation(
          fmt::format("Invalid score {} for hotword '{}' (must be 0.0-5.0)", e.score, e.phrase)));
  }
  auto text = write_dictionary(user_vocabulary_dictionary(entries));
  if (!text) return std::unexpected(HotwordError::io("Failed to serialize: " + text.error()));
  const stdfs::path target = dir_ / "user_custom.yaml";
  // The player's own words, replaced whole and readable by this user only.
  if (auto written = fs::write_file_atomic(target, std::as_bytes(std::span(text->data(), text->size()))); !written)
    return std::unexpected(HotwordError::io(fmt::format("cannot write {}: {}", target.string(), written.error().message())));
  log::info("Saved {} user hotwords to {}", entries.size(), target.string());
  return {};
}

std::vector<LanguageTerm> HotwordManager::language_terms(std::string_view language) const {
  std::vector<LanguageTerm> out;
  for (auto& [slang, entry] : generic_dictionaries(language)) out.push_back({std::move(entry), std::nullopt, slang});
  return out;
}

// An empty list may mean no served folder, a refused id or language, no dictionary, or one that
// failed to load; the caller cannot tell these apart.
std::vector<HotwordEntry> HotwordManager::game_terms(std::string_view game_id, std::string_view language) const {
  return game_dictionary(game_id, language);
}

}  // namespace kavrel::hotword
