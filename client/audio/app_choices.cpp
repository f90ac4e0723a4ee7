/*
 * Loads, cleans and saves the list of applications the user has turned off, and hands it over when
 * the engine is created. load_from parses and normalizes the file, migrates the list from the
 * legacy configuration when the file is absent, and starts empty when it is damaged. save_to
 * normalizes again before serializing, so loaded and written lists both have one entry per name,
 * in sorted order. Members the parser does not know are carried along as text and written back.
 */
#include "client/audio/app_choices.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "client/audio/source_policy.h"
#include "client/config/files.h"
#include "client/config/write_back.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "platform/paths/paths.h"

namespace kavrel::client::audio::app_choices {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

namespace {

// Both files are small; anything bigger is not ours.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// Held through the whole of save_to, so saves within this process run one after another. It is not
// recursive: code holding it must not call save_to.
std::mutex g_save_m;

// Finds a member given twice where the file format forbids it: "version" and
// "turned_off" at the top, "exe" and "path" in an entry of "turned_off".
class DuplicateWatch : public nlohmann::json_sax<Json> {
 public:
  // Keeps the first repeated name only, which is the one parse reports.
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // The role follows from the parent: the outermost object is the top, and an object directly
    // inside the "turned_off" array is an entry. Objects elsewhere may repeat names without being
    // reported.
    Role role = Role::other;
    if (frames_.empty()) role = Role::top;
    else if (frames_.back().role == Role::list) role = Role::entry;
    frames_.push_back({role, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const bool watched = (f.role == Role::top && (k == "version" || k == "turned_off")) ||
                         (f.role == Role::entry && (k == "exe" || k == "path"));
    // In {"turned_off":[{"exe":"a","exe":"b"}]} the second "exe" fails to insert into the entry's
    // set and is recorded. Each object has its own set, so two entries may both have an "exe".
    if (watched && !f.keys.insert(k).second && !duplicate) duplicate = k;
    // Remembered so that start_array can tell which member the array belongs to.
    f.last_key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool list = !frames_.empty() && frames_.back().role == Role::top && frames_.back().last_key == "turned_off";
    frames_.push_back({list ? Role::list : Role::other, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { top, list, entry, other };
  struct Frame {
    Role role;
    std::set<std::string> keys;
    std::string last_key;
  };
  // One frame for each open object or array, innermost last; the end callbacks must pop what the
  // start callbacks pushed.
  std::vector<Frame> frames_;
};

std::optional<std::string> string_at(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Accepts an object such as {"exe":"a","path":"b"} or an array such as ["a","b"], with the path
// optional in both. The index counts from zero and serves only the error text.
std::expected<TurnedOff, std::string> read_entry(const Json& e, std::size_t index) {
  const std::string where = "turned_off[" + std::to_string(index) + "]";
  if (e.is_object()) {
    auto exe = e.find("exe");
    if (exe == e.end()) return std::unexpected(where + ": missing field `exe`");
    if (!exe->is_string()) return std::unexpected(where + ": `exe` is not a string");
    TurnedOff out{exe->get<std::string>(), std::nullopt};
    // A null path counts as absent in the object form, while the array form refuses null.
    if (auto path = e.find("path"); path != e.end() && !path->is_null()) {
      if (!path->is_string()) return std::unexpected(where + ": `path` is not a string");
      out.path = path->get<std::string>();
    }
    return out;
  }
  if (e.is_array()) {
    if (e.empty() || e.size() > 2) return std::unexpected(where + ": expected an array of one or two strings");
    if (!e[0].is_string() || (e.size() == 2 && !e[1].is_string()))
      return std::unexpected(where + ": expected an array of one or two strings");
    TurnedOff out{e[0].get<std::string>(), std::nullopt};
    if (e.size() == 2) out.path = e[1].get<std::string>();
    return out;
  }
  return std::unexpected(where + ": expected an object or an array");
}

// Full Unicode lower case of a UTF-8 text (the legacy path table's keys).
std::string unicode_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

Choices empty_choices(std::uint32_t version) { return Choices{{}, {}, version}; }

Choices migrate(const stdfs::path& folder) {
  auto text = fs::read_file(folder / kLegacyFileName, kMaxFileBytes);
  // Nothing is saved on this path, so a later load finds the new file still absent and tries the
  // migration again.
  if (!text) return empty_choices(0);
  auto doc = json::parse(*text);
  if (!doc) return empty_choices(0);
  std::vector<TurnedOff> entries;
  if (doc->is_object()) {
    auto audio = doc->find("audio");
    if (audio != doc->end() && audio->is_object()) {
      // Static, so that the reference below has something to bind to when the path table is absent
      // or not an object.
      static const Json kNoPaths = Json::object();
      auto paths_it = audio->find("excluded_app_paths");
      const Json& paths = (paths_it != audio->end() && paths_it->is_object()) ? *paths_it : kNoPaths;
      auto apps = audio->find("excluded_apps");
      if (apps != audio->end() && apps->is_array()) {
        for (const Json& app : *apps) {
          if (!app.is_string()) continue;
          TurnedOff entry{app.get<std::string>(), std::nullopt};
          // The table is keyed by lower-case names, so "Game.EXE" looks up "game.exe". A path that
          // is not a string counts as none.
          if (auto p = paths.find(unicode_lower(entry.exe)); p != paths.end()) entry.path = string_at(*p);
          entries.push_back(std::move(entry));
        }
      }
    }
  }
  Choices choices = normalized(Choices{std::move(entries), {}, 1});
  if (choices.turned_off.empty()) return choices;
  // A failed save is only logged: the caller still gets the migrated list, and the next load
  // migrates again while the new file is absent.
  if (auto saved = save_to(folder, choices); !saved) {
    KLOG_WARN("[APP-CAPTURE] The application list from config.json was not saved: {}", saved.error());
  } else {
    KLOG_INFO("[APP-CAPTURE] The application list moved out of config.json count={}", choices.turned_off.size());
  }
  return choices;
}

}  // namespace

std::vector<std::string> Choices::exes() const {
  std::vector<std::string> out;
  out.reserve(turned_off.size());
  for (const TurnedOff& t : turned_off) out.push_back(t.exe);
  return out;
}

std::optional<stdfs::path> dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir;
}

Choices normalized(Choices choices) {
  std::vector<TurnedOff> kept;
  for (TurnedOff& entry : choices.turned_off) {
    auto exe = source_policy::normalize_exe(entry.exe);
    // Names that cannot be normalized, and those of the application's own family, are dropped
    // without an error.
    if (!exe || source_policy::is_own_family(*exe)) continue;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const TurnedOff& k) { return k.exe == *exe; });
    if (same != kept.end()) {
      // For a repeated name the first entry stays, and takes a later entry's path only when it has
      // none itself.
      if (!same->path) same->path = std::move(entry.path);
      continue;
    }
    std::optional<std::string> path;
    if (entry.path && !text::is_blank(*entry.path)) path = std::move(entry.path);
    kept.push_back({std::move(*exe), std::move(path)});
  }
  // Sorting by name makes the saved text independent of the order in which applications were
  // turned off.
  std::stable_sort(kept.begin(), kept.end(), [](const TurnedOff& a, const TurnedOff& b) { return a.exe < b.exe; });
  choices.turned_off = std::move(kept);
  return choices;
}

std::expected<std::string, std::string> serialize(const Choices& choices) {
  Ordered out;
  // Raises version 0, which the empty fallback lists carry, to 1; higher versions are written back
  // unchanged.
  out["version"] = std::max<std::uint32_t>(choices.version, 1);
  Ordered list = Ordered::array();
  for (const TurnedOff& t : choices.turned_off) {
    Ordered entry;
    entry["exe"] = t.exe;
    if (t.path) entry["path"] = *t.path;
    list.push_back(std::move(entry));
  }
  out["turned_off"] = std::move(list);
  try {
    // The map keeps the names in byte order.
    for (const auto& [name, value] : choices.extra) {
      // An extra member with one of these names would overwrite the value set above.
      if (name == "version" || name == "turned_off") continue;
      // Extra values are stored as JSON text and parsed back here. Invalid text throws, and the
      // handler below turns that into the returned error.
      out[name] = Ordered::parse(value);
    }
    return out.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Choices, std::string> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  DuplicateWatch watch;
  (void)Json::sax_parse(text.begin(), text.end(), &watch);
  if (watch.duplicate) return std::unexpected("duplicate field `" + *watch.duplicate + "`");
  if (!doc->is_object()) return std::unexpected("expected a JSON object");

  Choices out;
  for (auto& [name, value] : doc->items()) {
    if (name == "version") {
      const bool in_range = value.is_number_unsigned() ||
                            (value.is_number_integer() && value.get<std::int64_t>() >= 0);
      // The type test comes first, so the number is not read from a value of another type. Here
      // -1, 1.5 and 4294967296 are all refused.
      if (!in_range || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("`version` is not an integer from 0 to 4294967295");
      out.version = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    } else if (name == "turned_off") {
      if (!value.is_array()) return std::unexpected("`turned_off` is not an array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto entry = read_entry(value[i], i);
        // One bad entry fails the whole parse, so load_from sets the file aside instead of using
        // part of the list.
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.turned_off.push_back(std::move(*entry));
      }
    } else {
      // Kept as compact text for serialize to write back. The replace handler stops dump from
      // throwing on invalid UTF-8.
      out.extra[name] = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return out;
}

Choices load_from(const stdfs::path& folder) {
  const stdfs::path file = folder / kFileName;
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) {
    // Only a missing file leads to migration; after any other read error the file stays in place
    // and the list is empty for now.
    if (text.error().code == fs::FsErrc::not_found) return migrate(folder);
    KLOG_WARN("[APP-CAPTURE] The application list could not be opened: {}", text.error().message());
    return empty_choices(0);
  }
  std::string why;
  if (!text::is_valid_utf8(*text)) {
    KLOG_WARN("[APP-CAPTURE] The application list could not be opened: {}: stream did not contain valid UTF-8",
              file.string());
    why = "stream did not contain valid UTF-8";
  } else if (auto parsed = parse(*text)) {
    return normalized(std::move(*parsed));
  } else {
    why = std::move(parsed.error());
  }
  // Kept beside it under a name of its own, so that neither the next save nor a
  // later damaged file replaces what the user had.
  auto aside = fs::set_aside(file);
  if (!aside) {
    KLOG_WARN("[APP-CAPTURE] The application list could not be read ({}); it could not be set aside: {}", why,
              aside.error().message());
    // The file has not moved, so there is no new location to note and the function returns before
    // doing so.
    return empty_choices(0);
  }
  KLOG_WARN("[APP-CAPTURE] The application list could not be read ({}); set aside as {}", why, aside->string());
  config::note_kept_aside(config::KeptAside{file, *aside});
  return empty_choices(0);
}

std::expected<void, std::string> save_to(const stdfs::path& folder, const Choices& choices) {
  std::lock_guard lock(g_save_m);
  // Works on a normalized copy, so the caller's choices stay as they were.
  auto text = serialize(normalized(choices));
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = config::write_back::write_file(folder / kFileName, std::move(*text)); !written)
    return std::unexpected(written.error().message());
  return {};
}

void send_policy_at_engine_create(const source_policy::BlockingInvoke& invoke) {
  std::vector<std::string> exes;
  // Without a data folder the list stays empty, and the policy is still sent.
  if (auto folder = dir()) exes = load_from(*folder).exes();
  source_policy::set_at_create(invoke, exes);
}

}  // namespace kavrel::client::audio::app_choices
