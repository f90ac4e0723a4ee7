#pragma once
// What the running application holds of its settings files, written back when
// a file is gone (the data folder deleted while the application runs): after
// the next write of any settings file, at the application's look every few
// seconds (client/composition/settings_write_back.h), and at exit. Each holder gives its file
// and a way to write what it holds now; a file is written back only once it
// has been seen on disk in this run (a file the player never had is not made).
//
//   config::write_back::hold({"config.json", dir / "config.json", [] { return save_what_we_hold(); }});
//   ... a settings file is written ...
//   config::write_back::written();   // every held file that is gone is written back, off this thread
//   config::write_back::restore();   // at exit, on the calling thread

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fs/error.h"

namespace kavrel::config::write_back {

struct Holder {
  std::string name;                 // for the log: "config.json"
  std::filesystem::path file;       // where it lives
  std::function<bool()> write;      // writes what is held now (its folder made, private); false when it could not
};

// Registers `holder`; its file counts as seen when it exists now.
void hold(Holder holder);

// Registers a settings file that the application holds as its text: the text
// it last wrote (remember) or last saw on disk (read now, and at each pass
// where the file has changed), written back as it was. For the files whose
// owners keep no copy of their own in memory.
void hold_text(std::string name, std::filesystem::path file);

// `file` was just written with `text`: a file held as its text holds this one
// (nothing for a file not held so).
void remember(const std::filesystem::path& file, std::string text);

// Writes the settings file `file` with `text` (its folder made, private; atomically), then
// remembers it and runs a pass (written()): the one call for a settings file written whole.
std::expected<void, fs::FsError> write_file(const std::filesystem::path& file, std::string text);

// Registers a folder of settings files (the player's vocabulary): every file found in it, at
// registration and at each pass, is held as its text (hold_text), named "<name>/<file>".
void hold_folder(std::string name, std::filesystem::path folder);

// `file` was kept aside as unreadable: what was held of it as its text is
// dropped, so that the unreadable text is not written back.
void forget(const std::filesystem::path& file);

// How a pass after a write is run: off the writer's thread and its locks (the
// application's runtime). Without one, written() does nothing.
void set_runner(std::function<void(std::function<void()>)> run);

// A settings file was written: one pass (queued unless one is waiting already)
// writes back every held file that is gone.
void written();

// A look at the held files: the same pass, queued unless one is waiting already.
void look();

// One pass now, on the calling thread (at exit). The number of files written back.
int restore();

// Forgets every holder and the runner (tests).
void reset();

}  // namespace kavrel::config::write_back
