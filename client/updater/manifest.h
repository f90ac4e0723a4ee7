#pragma once
// The update feed's manifest for one channel and the decision taken on it:
// nothing to do, an update (mandatory or not), or a running version below the
// supported minimum; or the reason the manifest must not be used. The
// decision reads its inputs only and writes at most one warning.
//
//   auto manifest = updater::parse_manifest(feed_text);
//   auto decision = manifest->decide(running_version, record, updater::platform_key(), still_serving);

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/records/install_record.h"
#include "client/records/update_feed.h"
#include "core/json/io.h"

namespace kavrel::client::updater {

// This build's target ("linux") and architecture ("x86_64", "aarch64"), and
// its key in the manifest's "platforms": "linux-x86_64".
std::string_view platform_target();
std::string_view platform_arch();
std::string platform_key();

// A version as the updater compares them: "1.2.3" or "1.2.3-pre.release",
// after any number of leading lower-case "v".
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;  // the text after the first "-", possibly empty

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// None when the text is no version by the rules above (no build metadata,
// exactly three numeric parts).
std::optional<Version> parse_version(std::string_view text);

// Why a manifest must not be used.
struct StaleSequence {
  std::uint64_t manifest = 0;
  std::uint64_t last_seen = 0;
};
struct MalformedVersion {
  std::string text;
};
struct NoPlatformPayload {
  std::string key;
};
struct SlimBeforeMigration {};

struct RejectReason {
  std::variant<StaleSequence, MalformedVersion, NoPlatformPayload, SlimBeforeMigration> value;

  // "manifest release_seq 5 is zero or older than last_seen 6", ...
  std::string text() const;
  // "StaleSequence { manifest: 5, last_seen: 6 }", "MalformedVersion(\"x\")", ...
  std::string debug() const;
  // The update-event error code: "stale_sequence", "manifest_invalid",
  // "no_platform_payload", "slim_before_migration".
  std::string_view error_code() const;
};

struct Decision {
  enum class Kind { NoUpdate, Update, BelowMinimum };
  Kind kind = Kind::NoUpdate;
  bool force_update = false;  // Update only: copied from the manifest

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct UpdateManifest {
  std::string version;
  std::uint64_t release_seq = 0;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::optional<std::string> min_supported_version;
  bool force_update = false;
  bool slim = false;
  PlatformPayloads platforms;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;

  // The decision on this manifest for the running version, the release
  // sequence the install record has seen, this build's platform key and
  // whether the installed model bundle is still the copy the engine serves.
  std::expected<Decision, RejectReason> decide(std::string_view current_version, const InstallRecord& record,
                                               std::string_view key, bool bundle_still_serving) const;

  // "slim" or "fat".
  std::string_view package_kind() const { return slim ? "slim" : "fat"; }
};

// Reads a manifest document: "version" and "platforms" are required, a key
// given twice or a value of the wrong type refuses it; unknown keys are ignored.
std::expected<UpdateManifest, std::string> parse_manifest(std::string_view text);

}  // namespace kavrel::client::updater

KAVREL_JSON_DECLARE(kavrel::client::updater::UpdateManifest);
