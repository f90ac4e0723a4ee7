#pragma once
// Where the application's settings files live and how they are written, read
// and kept aside when they cannot be read.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::config {

// The application's data folder (platform/paths: $XDG_DATA_HOME/kavrel), or
// nothing when there is no home folder.
std::optional<std::filesystem::path> data_dir();

// The updater's data folder (<data folder>/updater), or nothing without a home folder.
std::optional<std::filesystem::path> updater_data_dir();

// Held around every load and save of a settings file, so a read never meets a
// half-done write of the same process and read-change-write cycles can be
// made whole.
std::mutex& settings_files_lock();

// A failed step of writing a settings file: "creating tmp file: <cause>".
struct StepError {
  std::string context;  // the step, e.g. "renaming tmp into place"
  std::string cause;    // the system's reason; empty for a refusal of our own

  std::string message() const;
};

// Creates `dir` (and its parents, mode 0700) and replaces `dir`/`name` with
// `text` atomically (temporary file, flush, rename, flush of the folder).
// The steps' contexts: "creating data dir", "creating tmp file", "writing tmp",
// "fsyncing tmp", "renaming tmp into place".
std::expected<void, StepError> write_settings_file(const std::filesystem::path& dir, std::string_view name,
                                                   std::string_view text);

// Moves an unreadable settings file out of the way so that nothing overwrites
// it: "<name>.corrupt-<UTC time>" beside it (with "-2", "-3"... when taken).
// Logs the warning "[CONFIG] <name> could not be read (<why>); kept aside as
// <new path>", or that it could not be moved. Only regular files are moved.
// Every file moved is handed to the kept-aside listener (below), with `told`:
// what the player is told of it when its reader has words of its own (what
// followed depends on what the file still said); empty for the words its name
// gives. `id`, when given, is the id of the notice that tells it (the page may
// offer a next step for it); empty for the one its name gives.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string_view why,
                                                std::string_view told = {}, std::string_view id = {});

// A settings file that keep_aside moved: where it was, where it went, and its
// reader's own words for the player and their notice's id (empty: those of its name).
struct KeptAside {
  std::filesystem::path file;
  std::filesystem::path aside;
  std::string told = {};
  std::string id = {};
};
// Who hears of every file kept aside, so that the player can be told: the
// files moved before a listener was set are handed to it at once, in order;
// later ones as they are moved, on the thread that moved them (it may hold the
// settings lock: the listener only records). An empty listener collects again.
void on_kept_aside(std::function<void(const KeptAside&)> listener);
// Hands a file that its reader moved aside itself (fs::set_aside) to the listener.
void note_kept_aside(KeptAside kept);

}  // namespace kavrel::config
