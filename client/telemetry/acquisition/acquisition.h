#pragma once
// Acquisition telemetry, the recording side: the process-wide switch (the
// crash-reporting preference), the configuration of the first init(), the
// uploader's wake-up, and the recorders of the first launch and of the
// sign-in funnel. Recording never fails towards its caller: it answers
// whether the event was queued. While the switch is off nothing is recorded
// and the queue is deleted.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/records/install_record.h"
#include "client/telemetry/acquisition/event.h"
#include "core/runtime/notify.h"

namespace kavrel::client::acquisition {

// Purges the queue when `config.enabled` is false, stores the switch and keeps
// the first configuration (a later call purges and switches but keeps it).
void init(AcquisitionConfig config);
// Stores the switch. Off: deletes the queue (the configured one, else the one
// under the updater data folder). On: wakes the uploader.
void set_enabled(bool on);
bool enabled() noexcept;
// The configuration of the first init(); none before it.
const AcquisitionConfig* context() noexcept;

// Builds the event and queues it; false (nothing logged) while off or before
// init, false with a warning when the queue fails. A caller that gets true
// wakes the uploader.
bool record_event(std::string name, std::optional<std::string> download_id, json::Value properties);
// record_event without a download id, waking the uploader when queued.
bool record_and_wake(std::string name, json::Value properties);

// {"auth_mode": mode, "auth_method": method}.
json::Value auth_properties(std::string_view auth_mode, std::string_view auth_method);
// "auth_started" / "auth_succeeded" with the two properties; "auth_failed" adds the sanitised category.
void auth_started(std::string_view auth_mode, std::string_view auth_method);
void auth_succeeded(std::string_view auth_mode, std::string_view auth_method);
void auth_failed(std::string_view auth_mode, std::string_view auth_method, std::string_view category);

// What the front end's funnel events may carry: "auth_mode" ("signup" or
// "login"), "auth_method" ("discord", "google", "email", "steam", "other") and
// "error_category" (sanitised); everything else is dropped, and anything but
// an object gives {}.
json::Value filter_auth_properties(const std::optional<json::Value>& properties);

// The provider of the browser sign-in under way: set when it starts, read by
// the callback's failures, taken by its success.
void set_pending_oauth_provider(std::string provider);
std::optional<std::string> pending_oauth_provider();
std::optional<std::string> take_pending_oauth_provider();

// "google", "steam", "discord" or "other" from an authorize URL's path.
std::string provider_from_authorize_path(std::string_view path);
// A sign-in error text as "bad_credentials", "unverified", "rate_limited",
// "network", "server_error" or "other".
std::string categorize_login_error(std::string_view error);
// At most 64 characters, lower case, [a-z0-9_] with one "_" for every other
// character; "other" when empty or nothing but "_".
std::string sanitize_category(std::string_view text);

// The marker of `data_dir`, or none when it is missing, unreadable, has no
// download id or one that is not 26 Crockford base-32 characters.
std::optional<InstallerMarker> read_marker(const std::filesystem::path& data_dir);
std::optional<InstallerMarker> parse_marker(std::string_view text);
// Trimmed, upper-cased; exactly 26 of 0-9 and A-Z without I, L, O, U.
std::optional<std::string> normalize_download_id(std::string_view text);

// The locale of LC_ALL, LC_MESSAGES or LANG (the first one set; "de_DE.UTF-8"
// gives "de-DE"); none for an empty value, "C" or "POSIX".
std::optional<std::string> system_locale();

json::Value first_launch_properties(const std::optional<InstallerMarker>& marker,
                                    const std::optional<std::string>& os_version,
                                    const std::optional<std::string>& locale, std::string_view distribution,
                                    std::string_view channel);

// Stamps install.json once the first launch is handled: sets the first-launch
// time and the download id where they are empty, under the record's lock.
using FirstLaunchStamp = std::function<std::expected<void, std::string>(const std::optional<std::string>& download_id)>;

// Once per installation: "app_first_launch" with the installer's marker, then
// the stamp (written whether or not the event was queued). False without
// queuing when `record` already carries the stamp.
bool record_first_launch(const std::filesystem::path& data_dir, const InstallRecord& record,
                         std::string_view distribution, const FirstLaunchStamp& stamp);

namespace uploader {
// Raised after every queued event and when the switch turns on; the uploader's
// idle wait ends 2 s after it (one pending wake-up is kept while nobody waits).
const runtime::Notify& wake();
}  // namespace uploader

}  // namespace kavrel::client::acquisition
