#pragma once
// The engine's owner of hotword dictionaries. It loads, in a fixed order, the
// base gaming dictionary, the context dictionaries of running programs, the
// served game dictionaries and last the player's own vocabulary into one merged
// set behind a readers-writer lock,
// and answers the rest of the engine: the hotwords of a language, the terms of
// a game, the generic dictionaries, statistics and a plain list export.
//
// Files of the hotwords directory named like the built-in documents are
// answered from the built-in store (the engine's manager only); served files
// may be sealed. Reloads read and merge outside the lock and take it only to
// swap the new set in. A manager built from entries reads no file.
//
// The session layer reads three queries (user_vocabulary, language_terms,
// game_terms); they stay virtual so tests can stand in a manager of their own.
// The manager is installed in a slot under an asynchronous lock, so a reader
// sees one manager for the whole of its read; an empty slot means no
// dictionaries are loaded.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract/hotword_records.h"
#include "core/runtime/async_mutex.h"
#include "engine/hotword/dictionary.h"
#include "engine/hotword/entry.h"
#include "engine/hotword/error.h"
#include "engine/hotword/hotword_set.h"

namespace kavrel::hotword {

// Carried unchanged from creation to the export (its default score is the
// export's baseline).
struct ExportSettings {
  std::string directory;
  std::optional<std::string> extra;
  float default_score = 2.0f;
  bool first_flag = true;
  bool second_flag = false;
};

// Where a manager finds the running programs' names and the home folder; the
// defaults read /proc and HOME.
struct ManagerEnvironment {
  std::function<std::vector<std::string>()> process_names;
  // The application's data folder ("…/kavrel"), whose "data/hotwords" holds the served dictionaries.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Told where an unreadable user vocabulary file was moved (none: only logged).
  std::function<void(const std::filesystem::path& aside)> vocabulary_kept_aside = {};
  static ManagerEnvironment system();
};

class HotwordManager {
 public:
  // An empty detached manager (no directory, no store, no entries).
  HotwordManager();
  virtual ~HotwordManager() = default;
  HotwordManager(const HotwordManager&) = delete;
  HotwordManager& operator=(const HotwordManager&) = delete;

  // Creates the directory when missing (Io on failure), then loads once; a
  // failed load is logged and the manager returned all the same.
  static std::expected<std::shared_ptr<HotwordManager>, HotwordError> create(
      std::filesystem::path dir, ExportSettings settings, ManagerEnvironment env = ManagerEnvironment::system());
  // A detached manager over the entries in their order; touches no file.
  static std::shared_ptr<HotwordManager> from_entries(std::vector<HotwordEntry> entries, ExportSettings settings);

  // Removes the copies of dictionaries earlier versions placed in `dir`.
  static void remove_deployed_dictionaries(const std::filesystem::path& dir);

  // Sets the served dictionary folder (the data folder's "data/hotwords", where the resource
  // manager installs downloaded dictionaries) and reloads.
  void wire_served_dir();
  // Re-reads every dictionary and the player's vocabulary and swaps the new set in. The
  // vocabulary's entries replace a dictionary's entry of the same hotword (ASCII letters folded);
  // a vocabulary that does not read is left out and logged, never fatal.
  std::expected<void, HotwordError> reload();
  // One validated dictionary (built-in, sealed or plain).
  std::expected<HotwordDictionary, HotwordError> load_dictionary(const std::filesystem::path& path) const;
  bool dictionary_exists(const std::filesystem::path& path) const;

  std::vector<HotwordEntry> read_dictionaries(std::string_view language) const;
  std::vector<HotwordEntry> all_hotwords() const;
  std::uint64_t fingerprint() const;
  ops::records::HotwordStats stats() const;
  std::vector<HotwordEntry> game_dictionary(std::string_view game_id, std::string_view language) const;
  // (slang, entry) of base_gaming, gaming_advanced and internet_slang for the language.
  std::vector<std::pair<bool, HotwordEntry>> generic_dictionaries(std::string_view language) const;
  std::expected<void, HotwordError> export_to_file(std::string_view language, const std::filesystem::path& path) const;
  // The contexts of the running programs, each once, in process-list order.
  std::vector<std::string> running_contexts() const;

  const std::filesystem::path& dir() const { return dir_; }
  const ExportSettings& export_settings() const { return export_; }
  const std::optional<std::filesystem::path>& served_dir() const { return served_dir_; }
  std::uint64_t runtime_hotword_count() const { return runtime_count_.load(std::memory_order_relaxed); }

  // Runs `fn` on the set under the write lock (the runtime hotword operation's insert).
  template <class Fn>
  auto with_set(Fn&& fn) {
    std::unique_lock lock(set_mutex_);
    return std::forward<Fn>(fn)(set_, runtime_count_);
  }

  // The user vocabulary, "user_custom.yaml" in the hotwords directory: at most 10
  // entries of at most 50 characters when saved. Hotwords are the same when their
  // phrases match with ASCII letters folded.
  std::expected<std::vector<HotwordEntry>, HotwordError> read_user_dictionary() const;
  // Adds the entry, or replaces the entry of the same hotword (moved to the end).
  std::expected<void, HotwordError> add_user_hotword(HotwordEntry entry) const;
  // Whether an entry of that hotword was there (and removed).
  std::expected<bool, HotwordError> remove_user_hotword(std::string_view phrase) const;
  // Replaces the whole vocabulary; an empty list clears it.
  std::expected<void, HotwordError> save_user_dictionary(const std::vector<HotwordEntry>& entries) const;

  // What the session layer reads: the user's vocabulary (possibly empty), the
  // generic dictionary terms of a language (slang marked) and a game's terms.
  // The vocabulary is only read here: a damaged file stays where it is for
  // the player's own read (read_user_dictionary) to keep aside and announce,
  // since these reads also run before the page listens.
  virtual std::vector<HotwordEntry> user_vocabulary() const;
  virtual std::vector<LanguageTerm> language_terms(std::string_view language) const;
  virtual std::vector<HotwordEntry> game_terms(std::string_view game_id, std::string_view language) const;

 private:
  HotwordManager(std::filesystem::path dir, ExportSettings settings, ManagerEnvironment env, bool use_builtin);
  // The vocabulary file as it reads, leaving a damaged one where it is.
  std::expected<std::vector<HotwordEntry>, HotwordError> peek_user_dictionary() const;
  void merge_user_vocabulary(HotwordSet& next) const;

  std::filesystem::path dir_;
  ExportSettings export_;
  std::optional<std::filesystem::path> served_dir_;
  mutable std::shared_mutex set_mutex_;
  HotwordSet set_;
  std::atomic<std::uint64_t> runtime_count_{0};
  bool use_builtin_store_ = false;
  ManagerEnvironment env_;
};

using HotwordManagerSlot = runtime::AsyncMutex<std::shared_ptr<HotwordManager>>;

// A game id of the hotword code: 1 to 64 bytes of a-z, 0-9, "_" and "-".
bool valid_hotword_game_id(std::string_view game_id);

// The merged set's source name of the player's vocabulary.
inline constexpr std::string_view kUserSource = "user_custom";
inline constexpr std::size_t kMaxUserHotwords = 10;
inline constexpr std::size_t kMaxUserPhraseChars = 50;

}  // namespace kavrel::hotword
