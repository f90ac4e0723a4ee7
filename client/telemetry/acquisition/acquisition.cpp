/*
 * Records sign-in and first-launch events in a queue directory and wakes the uploader through a
 * shared notifier. Recording goes through one process-wide object that holds the configuration and
 * the on/off switch; callers learn only whether an event was queued, while the cause of a failure
 * goes to the log. Helpers reduce outside text to a small vocabulary: login errors become
 * categories, sign-in properties are filtered by key and value, and download ids are normalised.
 * The OAuth provider of a sign-in under way sits in its own locked slot.
 */
#include "client/telemetry/acquisition/acquisition.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/telemetry/acquisition/queue.h"
#include "client/telemetry/crash/report.h"
#include "client/telemetry/switched_recording.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::client::acquisition {

namespace {

constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
constexpr std::size_t kCategoryChars = 64;

telemetry::SwitchedRecording<AcquisitionConfig>& recording() {
  // Never destroyed: a recorder may still write while the process exits.
  static auto* const r = new telemetry::SwitchedRecording<AcquisitionConfig>(&queue::purge, "acquisition");
  return *r;
}

// There is a single slot, so starting another sign-in replaces the provider of the one before.
struct PendingProvider {
  std::mutex lock;
  std::optional<std::string> provider;
};

PendingProvider& pending() {
  static PendingProvider p;
  return p;
}

// Changes ASCII letters only, whatever the C locale, so UTF-8 sequences pass through intact and
// the length stays the same.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The status number after "login returned ": the first white-space-delimited
// word, read as an unsigned 16-bit number with an optional leading "+".
std::optional<unsigned> login_status(std::string_view lower) {
  constexpr std::string_view kPhrase = "login returned ";
  const auto at = lower.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = lower.substr(at + kPhrase.size());
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  while (b < rest.size() && is_space(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !is_space(rest[e])) ++e;
  std::string_view word = rest.substr(b, e - b);
  // from_chars accepts no leading "+", so one is dropped here; "++401" still fails on the second.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be a number that fits: "login returned 503 busy" gives 503, but "401:" and
  // "70000" give nothing, and the caller goes on to its word tests.
  if (ec != std::errc() || end != word.data() + word.size() || value > 65535) return std::nullopt;
  return value;
}

// Accepts the 32 upper-case characters of Crockford's base 32, so letters must be raised before
// the test.
bool crockford(char c) {
  if (c >= '0' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

std::string_view channel_word(UpdateChannel channel) { return channel == UpdateChannel::Beta ? "beta" : "stable"; }

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

void init(AcquisitionConfig config) { recording().init(std::move(config)); }

void set_enabled(bool on) { recording().set_enabled(on, uploader::wake()); }

bool enabled() noexcept { return recording().enabled(); }

const AcquisitionConfig* context() noexcept { return recording().context(); }

bool record_event(std::string name, std::optional<std::string> download_id, json::Value properties) {
  return recording().while_on([&](const AcquisitionConfig& c) {
    // `name` is passed without a move because the log lines below still read it.
    auto event = make_event(c, name, std::move(download_id), std::move(properties));
    if (!event) {
      KLOG_WARN("[ACQUISITION] failed to queue {}: the system's random source failed", name);
      return false;
    }
    if (auto queued = queue::enqueue(c.queue_dir, *event); !queued) {
      KLOG_WARN("[ACQUISITION] failed to queue {}: {}", name, queued.error().text());
      return false;
    }
    KLOG_DEBUG("[ACQUISITION] recorded event_name={}", name);
    return true;
  });
}

bool record_and_wake(std::string name, json::Value properties) {
  const bool queued = record_event(std::move(name), std::nullopt, std::move(properties));
  // The event is in the queue before the wake-up, so a woken uploader can find it; when nothing
  // was queued there is no reason to wake it.
  if (queued) uploader::wake().notify_one();
  return queued;
}

json::Value auth_properties(std::string_view auth_mode, std::string_view auth_method) {
  return json::Value{{"auth_mode", std::string(auth_mode)}, {"auth_method", std::string(auth_method)}};
}

void auth_started(std::string_view auth_mode, std::string_view auth_method) {
  record_and_wake("auth_started", auth_properties(auth_mode, auth_method));
}

void auth_succeeded(std::string_view auth_mode, std::string_view auth_method) {
  record_and_wake("auth_succeeded", auth_properties(auth_mode, auth_method));
}

void auth_failed(std::string_view auth_mode, std::string_view auth_method, std::string_view category) {
  json::Value props = auth_properties(auth_mode, auth_method);
  // Whatever text a caller passes, the event receives at most 64 characters from a-z, 0-9 and "_".
  props["error_category"] = sanitize_category(category);
  record_and_wake("auth_failed", std::move(props));
}

// Copies known keys into a new object instead of deleting unknown ones, so an unexpected key
// cannot get through. For example, auth_mode "login", auth_method "phone" and an extra "email" key
// leave only auth_mode. Missing or non-object input gives an empty object.
json::Value filter_auth_properties(const std::optional<json::Value>& properties) {
  json::Value out = json::Value::object();
  if (!properties || !properties->is_object()) return out;
  // Values must match exactly, including case: "Login" is left out, not corrected.
  const auto string_in = [&](const char* key, std::initializer_list<std::string_view> allowed) {
    const auto it = properties->find(key);
    if (it == properties->end() || !it->is_string()) return;
    const auto& v = it->get_ref<const std::string&>();
    for (const auto a : allowed)
      if (v == a) out[key] = v;
  };
  string_in("auth_mode", {"signup", "login"});
  string_in("auth_method", {"discord", "google", "email", "steam", "other"});
  if (const auto it = properties->find("error_category"); it != properties->end() && it->is_string())
    out["error_category"] = sanitize_category(it->get_ref<const std::string&>());
  return out;
}

void set_pending_oauth_provider(std::string provider) {
  std::lock_guard held(pending().lock);
  pending().provider = std::move(provider);
}

// Reads the provider and leaves it in place; take_pending_oauth_provider is the call that uses it
// up.
std::optional<std::string> pending_oauth_provider() {
  std::lock_guard held(pending().lock);
  return pending().provider;
}

std::optional<std::string> take_pending_oauth_provider() {
  std::lock_guard held(pending().lock);
  // Reading and clearing happen under one lock, so two callers cannot both receive the same
  // provider.
  return std::exchange(pending().provider, std::nullopt);
}

// The slashes on both sides are part of the match: "/api/Auth/Google/start" gives "google", while
// "/auth/google" without the last slash gives "other".
std::string provider_from_authorize_path(std::string_view path) {
  const std::string lower = lower_ascii(path);
  if (contains(lower, "/auth/google/")) return "google";
  if (contains(lower, "/auth/steam/")) return "steam";
  if (contains(lower, "/auth/discord/")) return "discord";
  return "other";
}

// Goes from the most precise evidence to the least: code prefixes at the start of the text, then
// the HTTP status, then loose words anywhere. The order of the tests decides when a text fits
// several categories.
std::string categorize_login_error(std::string_view error) {
  const std::string e = lower_ascii(error);
  if (e.starts_with("invalid_credentials:") || e.starts_with("account_inactive:")) return "bad_credentials";
  if (e.starts_with("rate_limited:")) return "rate_limited";
  if (e.starts_with("service_unavailable:")) return "server_error";
  if (const auto status = login_status(e)) {
    // These statuses cover both a wrong password and an unconfirmed account, so the text decides:
    // "login returned 403 Email not verified" gives "unverified", and without such a word the
    // result is "bad_credentials". A status outside the three tests, such as 404, falls through to
    // the words.
    if (*status == 400 || *status == 401 || *status == 403) return contains(e, "verif") ? "unverified" : "bad_credentials";
    if (*status == 429) return "rate_limited";
    if (*status >= 500 && *status <= 599) return "server_error";
  }
  const auto any = [&e](std::initializer_list<std::string_view> words) {
    for (const auto w : words)
      if (contains(e, w)) return true;
    return false;
  };
  if (any({"invalid credentials", "login_bad_credentials"})) return "bad_credentials";
  if (any({"not verified", "unverified", "verif"})) return "unverified";
  if (any({"rate limit", "too many"})) return "rate_limited";
  // Tested before the server words, so "network error: bad gateway" gives "network".
  if (any({"network error", "connect", "timed out", "timeout", "dns"})) return "network";
  if (any({"bad gateway", "service unavailable", "internal server"})) return "server_error";
  return "other";
}

// Writes exactly one output byte per input character, so the limit of 64 holds for both. "Bad
// login: é" becomes "bad_login___": the colon, the space and the two-byte letter each give one
// "_".
std::string sanitize_category(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kCategoryChars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One character: an ASCII byte, or a whole UTF-8 sequence (a stray byte counts alone).
    std::size_t len = 1;
    if (c >= 0xC0) {
      // The lead byte announces the length, but only continuation bytes really present are
      // counted. A three-byte sequence cut after two bytes is one character of length 2, and a
      // lead byte followed by "a" counts alone, so the "a" is kept. The length is at least 1,
      // which keeps the loop moving.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::size_t have = 1;
      while (have < len && i + have < text.size() && (static_cast<unsigned char>(text[i + have]) & 0xC0) == 0x80)
        ++have;
      len = have;
    }
    char o = '_';
    if (len == 1) {
      char l = static_cast<char>(c);
      if (l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') o = l;
    }
    out.push_back(o);
    i += len;
    ++chars;
  }
  // A result without a letter or digit says nothing: "!!!" becomes "___" and then "other". Empty
  // input ends here too.
  if (out.find_first_not_of('_') == std::string::npos) return "other";
  return out;
}

// Surrounding white space and lower case are forgiven, but nothing else is repaired: an id
// containing "l" is refused, because "L" is not in the alphabet. The length is checked after
// trimming.
std::optional<std::string> normalize_download_id(std::string_view text) {
  std::string id(text::trim_white_space(text));
  for (char& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (id.size() != 26) return std::nullopt;
  for (const char c : id)
    if (!crockford(c)) return std::nullopt;
  return id;
}

std::optional<InstallerMarker> parse_marker(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto marker = json::from_text<InstallerMarker>(text);
  // The download id is what makes a marker usable. Without a valid one the whole marker is
  // dropped, including its installer version and times, and the first-launch event then carries a
  // null installer.
  if (!marker || !marker->download_id) return std::nullopt;
  auto id = normalize_download_id(*marker->download_id);
  if (!id) return std::nullopt;
  marker->download_id = std::move(*id);
  return std::move(*marker);
}

std::optional<InstallerMarker> read_marker(const std::filesystem::path& data_dir) {
  auto bytes = fs::read_file(data_dir / kMarkerFile, kMaxMarkerBytes);
  if (!bytes) return std::nullopt;
  return parse_marker(*bytes);
}

// The first variable that is set and valid UTF-8 decides, and later ones are not consulted:
// LC_ALL=C gives no locale even when LANG names one.
std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view v(value);
    if (!text::is_valid_utf8(v)) continue;
    // Cuts the encoding off: "de_DE.UTF-8" becomes "de_DE" and then "de-DE", and "C.UTF-8" becomes
    // "C", which counts as no locale. Without a dot, find gives npos and the whole value is kept.
    std::string locale(v.substr(0, v.find('.')));
    for (char& c : locale)
      if (c == '_') c = '-';
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return locale;
  }
  return std::nullopt;
}

// Every key is present in the result; an unknown value is sent as null instead of being left out,
// and so is the whole installer object when there is no marker.
json::Value first_launch_properties(const std::optional<InstallerMarker>& marker,
                                    const std::optional<std::string>& os_version,
                                    const std::optional<std::string>& locale, std::string_view distribution,
                                    std::string_view channel) {
  json::Value installer = nullptr;
  if (marker) {
    installer = json::Value{{"installer_version", text_or_null(marker->installer_version)},
                            {"opened_at", text_or_null(marker->opened_at)},
                            {"started_at", text_or_null(marker->started_at)},
                            {"completed_at", text_or_null(marker->completed_at)},
                            {"failed_at", text_or_null(marker->failed_at)}};
  }
  return json::Value{{"os_version", text_or_null(os_version)},
                     {"system_locale", text_or_null(locale)},
                     {"distribution", std::string(distribution)},
                     {"channel", std::string(channel)},
                     {"installer", std::move(installer)}};
}

bool record_first_launch(const std::filesystem::path& data_dir, const InstallRecord& record,
                         std::string_view distribution, const FirstLaunchStamp& stamp) {
  // A record that already carries the stamp ends the work before the marker is read, so the event
  // is not repeated.
  if (record.acquisition_first_launch_at) return false;
  const auto marker = read_marker(data_dir);
  const auto platform = crash::current_platform();
  std::optional<std::string> os_version;
  if (platform.os_version != "unknown" && !platform.os_version.empty()) os_version = platform.os_version;
  std::optional<std::string> locale = system_locale();
  // The interface language stands in only when the environment names no locale.
  if (!locale && record.ui_language && !record.ui_language->empty()) locale = record.ui_language;
  const std::optional<std::string> download_id = marker ? marker->download_id : std::nullopt;
  const bool queued = record_event("app_first_launch", download_id,
                                   first_launch_properties(marker, os_version, locale, distribution,
                                                           channel_word(record.channel)));
  if (queued) uploader::wake().notify_one();
  // Runs whether or not the event was queued, so a failed recording does not by itself leave the
  // first launch unstamped. A failed stamp is logged and does not change the returned value.
  if (stamp) {
    if (auto stamped = stamp(download_id); !stamped)
      KLOG_WARN("[ACQUISITION] failed to stamp first launch: {}", stamped.error());
  }
  KLOG_INFO("[ACQUISITION] first launch queued={} has_download_id={}", queued, download_id.has_value());
  return queued;
}

namespace uploader {
const runtime::Notify& wake() {
  // Never destroyed: a detached uploader may still wait on it while the process exits.
  static const runtime::Notify* const notify = new runtime::Notify();
  return *notify;
}
}  // namespace uploader

}  // namespace kavrel::client::acquisition
